#include "usage/history/targets.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "usage/history/database_sides.h"

namespace usage {
namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool IsPostgresUri(const std::string& target) {
    return StartsWithNoCase(target, "postgresql://") || StartsWithNoCase(target, "postgres://");
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One "keyword = value" of a keyword string, and where its value stands in the text.
struct Setting {
    std::string keyword;
    size_t value_begin = 0;
    size_t value_end = 0;
};

// The settings of a keyword string ("host=db user=ann password='a b'"), in the client
// library's syntax: a value is bare up to a blank, or quoted in '' with \' and \\; false
// when the text is not of that form.
bool ReadSettings(const std::string& text, std::vector<Setting>& settings) {
    settings.clear();
    size_t i = 0;
    for (;;) {
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            return !settings.empty();
        }
        Setting setting;
        const size_t key = i;
        while (i < text.size() && text[i] != '=' && !IsBlank(text[i])) {
            ++i;
        }
        setting.keyword = text.substr(key, i - key);
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        if (setting.keyword.empty() || i == text.size() || text[i] != '=') {
            return false;
        }
        ++i;
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
        const bool quoted = i < text.size() && text[i] == '\'';
        i += quoted ? 1 : 0;
        setting.value_begin = i;
        for (; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
            } else if (quoted ? text[i] == '\'' : IsBlank(text[i])) {
                break;
            }
        }
        if (quoted && i == text.size()) {
            return false;  // a quote never closed
        }
        setting.value_end = i;
        i += quoted ? 1 : 0;
        settings.push_back(setting);
    }
}

// Whether the client library knows `keyword` ("host", "dbname", "password" and the rest).
bool KnownKeyword(const std::string& keyword) {
    static const std::vector<std::string> known = ClientKeywords();
    return std::find(known.begin(), known.end(), keyword) != known.end();
}

// A keyword string of the client library's own keywords.
bool IsKeywordString(const std::string& target, std::vector<Setting>& settings) {
    if (!ReadSettings(target, settings)) {
        return false;
    }
    for (const Setting& setting : settings) {
        if (!KnownKeyword(setting.keyword)) {
            return false;
        }
    }
    return true;
}

// The address as the client library reads it: user, host, port and database only.
std::string PostgresDisplayAddress(const std::string& target) {
    const std::string address = ClientLibraryAddress(target);
    if (HasUnencodedAt(address)) {
        return "postgresql://(an address whose user or password holds an unencoded \"@\")";
    }
    std::unordered_map<std::string, std::string> values;
    if (!ClientAddressSettings(address, values)) {
        return "postgresql://(an address that cannot be read)";
    }
    const std::string& user = values["user"];
    const std::string& port = values["port"];
    return "postgresql://" + (user.empty() ? "" : user + "@") + values["host"] +
           (port.empty() ? "" : ":" + port) + "/" + values["dbname"];
}

}  // namespace

std::string ClientLibraryAddress(const std::string& target) {
    if (!IsPostgresUri(target)) {
        return target;
    }
    std::string address = target;
    for (size_t i = 0; address[i] != ':'; ++i) {
        address[i] = address[i] >= 'A' && address[i] <= 'Z' ? static_cast<char>(address[i] + 32)
                                                            : address[i];
    }
    return address;
}

bool IsPostgresTarget(const std::string& target) {
    std::vector<Setting> settings;
    return IsPostgresUri(target) || IsKeywordString(target, settings);
}

bool IsPlainlyNoPath(const std::string& target) {
    if (IsPostgresTarget(target)) {
        return false;
    }
    if (target.find("://") != std::string::npos) {
        return true;
    }
    // "name=value" alone may be a file's name; several, or one the library knows, are not.
    std::vector<Setting> settings;
    return ReadSettings(target, settings) &&
           (settings.size() >= 2 ||
            std::any_of(settings.begin(), settings.end(),
                        [](const Setting& setting) { return KnownKeyword(setting.keyword); }));
}

std::string SafeTarget(const std::string& target) {
    return IsPostgresTarget(target)  ? PostgresDisplayAddress(target)
           : IsPlainlyNoPath(target) ? "(a database address this program cannot read)"
                                     : target;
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
    const auto blank = [address](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            address[i] = 'x';
        }
    };
    std::vector<Setting> settings;
    if (ReadSettings(text, settings) && text.find("://") == std::string::npos) {
        // A keyword string, of known keywords or not: a misspelt one may still hold a password.
        for (const Setting& setting : settings) {
            if (setting.keyword == "password") {
                blank(setting.value_begin, setting.value_end);
            }
        }
        return;
    }
    if (!IsPostgresUri(text)) {
        return;
    }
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
