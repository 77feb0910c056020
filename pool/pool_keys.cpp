/*
 * Builds the etcd key names of one pool from a single prefix and turns model names, client
 * addresses and lease ids into text that fits one segment of a key. PoolKeys computes the prefix
 * once, and each accessor appends a fixed part to it; Record, SeatsOf, HeldOf and Fence end with
 * LeaseName. SplitHeldKey and FromHex undo what HeldOf and Hex build. HoldingOf and SeatsOf turn
 * stored values into counts, and an unreadable value leads to no seat being granted.
 */
#include "pool/pool_keys.h"

#include <cstdio>

#include "common/text.h"

namespace pool {

std::string PoolPrefix(const std::string& pool_name) {
    return "qavlin/" + pool_name + "/";
}

PoolKeys::PoolKeys(const std::string& pool_name) : prefix_(PoolPrefix(pool_name)) {}

std::string PoolKeys::Servers() const {
    return prefix_ + "servers/";
}

std::string PoolKeys::Record(int64_t lease) const {
    return Servers() + LeaseName(lease);
}

std::string PoolKeys::Seats(const std::string& model) const {
    return prefix_ + "seats/" + Hex(model) + "/";
}

std::string PoolKeys::SeatsOf(const std::string& model, int64_t lease) const {
    return Seats(model) + LeaseName(lease);
}

std::string PoolKeys::AllHeld() const {
    return prefix_ + "held/";
}

std::string PoolKeys::Held(const std::string& model) const {
    return AllHeld() + Hex(model) + "/";
}

std::string PoolKeys::HeldOf(const std::string& model, int64_t lease,
                             const std::string& address) const {
    // For example, model "ab", lease 1 and address "x" give held/6162/0000000000000001/78 after
    // the prefix.
    return Held(model) + LeaseName(lease) + "/" + Hex(address);
}

std::string PoolKeys::Fence(int64_t lease) const {
    return prefix_ + "writes/" + LeaseName(lease);
}

bool SplitHeldKey(const std::string& rest, std::string& model, std::string& lease,
                  std::string& address) {
    const size_t first = rest.find('/');
    // npos carries through, so a rest without any slash fails the next test as well.
    const size_t second = first == std::string::npos ? first : rest.find('/', first + 1);
    // Exactly two slashes are needed, as HeldOf writes; a third one means a key of another form.
    if (second == std::string::npos || rest.find('/', second + 1) != std::string::npos) {
        return false;
    }
    lease = rest.substr(first + 1, second - first - 1);
    // An empty model decodes to an empty name and passes, but the lease and the address must not
    // be empty.
    return !lease.empty() && FromHex(rest.substr(0, first), model) &&
           FromHex(rest.substr(second + 1), address) && !address.empty();
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // High nibble first: byte 0xA5 gives "a5".
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

bool FromHex(const std::string& hex, std::string& bytes) {
    const auto digit = [](char c) {
        // Only lowercase digits are accepted, matching Hex's output, so 'A' gives -1.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (hex.size() % 2 != 0) {
        return false;
    }
    // The output is cleared only after the length test; if a digit is bad, it keeps the bytes
    // decoded before that digit.
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

std::string LeaseName(int64_t lease) {
    char text[17];
    // Sixteen digits and the terminator fill the 17 chars. The name is zero-padded, so lease 255
    // gives 00000000000000ff. A negative id prints as its two's complement, so -1 gives
    // ffffffffffffffff.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(lease));
    return text;
}

int64_t HoldingOf(const std::string& value) {
    int64_t count = 0;
    return qav::ParseCount(value, INT32_MAX, count) ? count : INT32_MAX;
}

int64_t SeatsOf(const std::string& value) {
    int64_t count = 0;
    if (!qav::ParseCount(value, UINT32_MAX, count)) {
        return 0;
    }
    // The count is read up to 4294967295 and then taken as a 32-bit signed number, so 4294967295
    // gives -1 and 2147483648 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(count));
}

}  // namespace pool
