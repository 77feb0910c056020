#include "pool/pool_keys.h"

#include <cstdio>

#include "common/text.h"

namespace pool {

std::string PoolPrefix(const std::string& pool_name) {
    return "qavlin/" + pool_name + "/";
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

bool FromHex(const std::string& hex, std::string& bytes) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (hex.size() % 2 != 0) {
        return false;
    }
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
    return static_cast<int32_t>(static_cast<uint32_t>(count));
}

}  // namespace pool
