/*
 * Parses the pool setting text into a pool name and at most kMostEndpoints endpoints, and on the
 * first fault puts a reason in `why`. The name before the first '@' is trimmed and checked
 * character by character. The rest is split at commas, and ParseEndpoint checks each trimmed item
 * for the scheme, the host and the port. `setting` is written only when the whole text parses.
 */
#include "pool/pool_setting.h"

#include "common/text.h"

namespace pool {
namespace {

bool NameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool HostChar(char c) {
    // The colon lets a bracketed IPv6 address through, for example "[::1]:2379" gives host "::1".
    return NameChar(c) || c == ':';
}

// "http://HOST:PORT", with an optional "/" at the end.
bool ParseEndpoint(std::string text, Endpoint& endpoint, std::string& why) {
    const std::string scheme = "http://";
    if (text.compare(0, scheme.size(), scheme) != 0) {
        why = "\"" + text + "\" does not begin with http://";
        return false;
    }
    text = text.substr(scheme.size());
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    // The last colon separates the port, so the colons inside a bracketed address stay with the
    // host.
    const size_t colon = text.rfind(':');
    // A colon at position 0 means an empty host; ruling it out makes host.front() below valid.
    if (colon == std::string::npos || colon == 0) {
        why = "\"" + text + "\" names no host and port";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // Needs at least one character between "[" and "]", so "[]" is rejected.
        if (host.size() < 3 || host.back() != ']') {
            why = "\"" + host + "\" is not an address in brackets";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    }
    for (const char c : host) {
        if (!HostChar(c)) {
            why = "\"" + host + "\" is not a host name or address";
            return false;
        }
    }
    const std::string port = text.substr(colon + 1);
    int number = 0;
    for (const char c : port) {
        // Accumulation stops once the value passes 65535, before int could overflow. For
        // "99999999", the sixth digit sees 99999 and stops. "0" fails the range test below.
        if (c < '0' || c > '9' || number > 65535) {
            number = -1;
            break;
        }
        number = number * 10 + (c - '0');
    }
    if (port.empty() || number < 1 || number > 65535) {
        why = "\"" + port + "\" is not a port";
        return false;
    }
    endpoint.host = host;
    endpoint.port = number;
    return true;
}

}  // namespace

int ParsePoolSetting(const std::string& text, PoolSetting& setting, std::string& why) {
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        why = "no pool name: the form is NAME@http://HOST:PORT,...";
        return -1;
    }
    PoolSetting parsed;
    parsed.name = qav::Trim(text.substr(0, at));
    // The length is checked after trimming, so blanks do not count toward the 64.
    if (parsed.name.empty() || parsed.name.size() > 64) {
        why = "the pool's name must have 1 to 64 characters";
        return -1;
    }
    for (const char c : parsed.name) {
        if (!NameChar(c)) {
            why = "the pool's name may hold only A-Z, a-z, 0-9, '.', '_' and '-'";
            return -1;
        }
    }
    const std::string list = text.substr(at + 1);
    size_t begin = 0;
    for (;;) {
        const size_t comma = list.find(',', begin);
        const std::string item = qav::Trim(
            list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        Endpoint endpoint;
        if (!ParseEndpoint(item, endpoint, why)) {
            return -1;
        }
        // The check follows a successful parse, so 16 endpoints are accepted and a 17th is
        // rejected.
        if (parsed.endpoints.size() == kMostEndpoints) {
            why = "more than " + std::to_string(kMostEndpoints) + " endpoints";
            return -1;
        }
        parsed.endpoints.push_back(endpoint);
        if (comma == std::string::npos) {
            break;
        }
        begin = comma + 1;
    }
    setting = parsed;
    return 0;
}

}  // namespace pool
