#include "usage/history/targets.h"

#include <libpq-fe.h>

#include <algorithm>
#include <unordered_map>

namespace usage {
namespace {

// The address as the client library reads it: user, host, port and database only.
std::string PostgresDisplayAddress(const std::string& address) {
    if (HasUnencodedAt(address)) {
        return "postgresql://(an address whose user or password holds an unencoded \"@\")";
    }
    char* parse_error = nullptr;
    PQconninfoOption* const options = PQconninfoParse(address.c_str(), &parse_error);
    if (options == nullptr) {
        PQfreemem(parse_error);  // it may quote the password
        return "postgresql://(an address that cannot be read)";
    }
    std::unordered_map<std::string, std::string> values;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr) {
            values[option->keyword] = option->val;
        }
    }
    PQconninfoFree(options);
    const std::string& user = values["user"];
    const std::string& port = values["port"];
    return "postgresql://" + (user.empty() ? "" : user + "@") + values["host"] +
           (port.empty() ? "" : ":" + port) + "/" + values["dbname"];
}

}  // namespace

bool IsPostgresTarget(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string SafeTarget(const std::string& target) {
    return IsPostgresTarget(target) ? PostgresDisplayAddress(target) : target;
}

bool HasUnencodedAt(const std::string& address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const size_t begin = scheme + 3;
    const size_t end = std::min(address.find_first_of("/?", begin), address.size());
    const size_t first = address.find('@', begin);
    return first < end && address.find('@', first + 1) < end;
}

void HidePasswordInPlace(char* address) {
    const std::string text = address;
    if (!IsPostgresTarget(text)) {
        return;
    }
    const auto blank = [address](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            address[i] = 'x';
        }
    };
    // user:password@ before the host; with an unencoded "@", up to the last one.
    const size_t begin = text.find("://") + 3;
    const size_t end = std::min(text.find_first_of("/?", begin), text.size());
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    const size_t colon = text.find(':', begin);
    if (at != std::string::npos && at >= begin && colon < at) {
        blank(colon + 1, at);
    }
    // password=... among the parameters
    for (size_t p = text.find('?'); p != std::string::npos; p = text.find('&', p + 1)) {
        if (text.compare(p + 1, 9, "password=") == 0) {
            blank(p + 10, std::min(text.find('&', p + 1), text.size()));
        }
    }
}

}  // namespace usage
