/*
 * Parses the dotted IPv4 text that `serve` takes: a listen address into host and port, and a comma
 * list of addresses and networks into masked pairs. Allows then matches a peer's address against
 * every pair, and lets anyone in when the list is empty. Parse clears the list before it starts
 * and again on any bad entry.
 */
#include "usage/live/allow_list.h"

#include <algorithm>

#include "common/text.h"

namespace usage {
namespace {

// A number of at most `digits` decimal digits, with nothing else.
bool ParseNumber(const std::string& text, size_t digits, uint32_t most, uint32_t& value) {
    // The cap on digits keeps `value` within uint32_t: a port has at most 5 digits, so at most
    // 99999.
    if (text.empty() || text.size() > digits) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= most;
}

}  // namespace

bool ParseIpv4(const std::string& text, uint32_t& address) {
    address = 0;
    size_t from = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth number runs to the end of the text, so "1.2.3.4.5" fails on the '.' in "4.5".
        const size_t dot = part < 3 ? text.find('.', from) : text.size();
        uint32_t value = 0;
        if (dot == std::string::npos ||
            !ParseNumber(text.substr(from, dot - from), 3, 255, value)) {
            return false;
        }
        address = (address << 8) | value;
        from = dot + 1;
    }
    return true;
}

bool ParseListen(const std::string& text, ListenAddress& listen, std::string& error) {
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    uint32_t number = 0;
    uint32_t address = 0;
    if (!ParseNumber(port, 5, 65535, number)) {
        error = "--listen " + text + ": the port is not a number from 0 to 65535";
        return false;
    }
    if (!host.empty() && !ParseIpv4(host, address)) {
        error = "--listen " + text + ": " + host + " is not an IPv4 address";
        return false;
    }
    listen.host = host.empty() ? "0.0.0.0" : host;
    listen.port = static_cast<uint16_t>(number);
    return true;
}

bool AllowList::Parse(const std::string& text, std::string& error) {
    networks_.clear();
    size_t from = 0;
    // With `<=`, a trailing comma or an empty text yields one empty entry, and that entry fails.
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        const std::string entry = qav::Trim(text.substr(from, comma - from));
        from = comma + 1;
        const size_t slash = entry.find('/');
        Network network;
        uint32_t bits = 32;
        if (!ParseIpv4(entry.substr(0, slash), network.address) ||
            (slash != std::string::npos && !ParseNumber(entry.substr(slash + 1), 2, 32, bits))) {
            error = "--allow: " + (entry.empty() ? std::string("an empty entry") : entry) +
                    " is not an IPv4 address or network (such as 10.1.0.0/16)";
            networks_.clear();
            return false;
        }
        // A /0 is set apart because shifting by 32 is undefined; /16 gives 0xFFFF0000.
        network.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        network.address &= network.mask;
        networks_.push_back(network);
    }
    return true;
}

bool AllowList::Allows(const std::string& address) const {
    if (networks_.empty()) {
        return true;
    }
    static const std::string kMapped = "::ffff:";
    const bool mapped = address.compare(0, kMapped.size(), kMapped) == 0;
    uint32_t value = 0;
    // Any other IPv6 text fails the strict parse and is refused.
    if (!ParseIpv4(mapped ? address.substr(kMapped.size()) : address, value)) {
        return false;
    }
    for (const Network& network : networks_) {
        if ((value & network.mask) == network.address) {
            return true;
        }
    }
    return false;
}

}  // namespace usage
