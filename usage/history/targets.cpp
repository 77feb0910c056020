#include "usage/history/targets.h"

#include <algorithm>
#include <cstring>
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

// What the client library reads as a connection string where a database name is expected:
// an address of its schemes, or "keyword=value" text.
bool IsConnectionString(const std::string& text) {
    return IsPostgresUri(text) || text.find('=') != std::string::npos;
}

bool IsSecretKeyword(const std::string& keyword) {
    return keyword == "password" || keyword == "sslpassword";
}

// What the client library itself reads from `address` that must never be shown: the values of
// its secret keywords in whatever form they came (user:password@, ?password=, ?pass%77ord=,
// password='...'), and every value that is a connection string of its own (a database name
// written as an address), with the secrets inside it, at any depth.
void FindSecrets(const std::string& address, int depth, std::vector<std::string>& secrets,
                 std::vector<std::string>& nested) {
    std::unordered_map<std::string, std::string> values;
    if (depth > 4 || !ClientAddressSettings(ClientLibraryAddress(address), values)) {
        return;
    }
    for (const auto& value : values) {
        if (IsSecretKeyword(value.first) && !value.second.empty()) {
            secrets.push_back(value.second);
        } else if (IsConnectionString(value.second)) {
            nested.push_back(value.second);
            FindSecrets(value.second, depth + 1, secrets, nested);
        }
    }
}

std::string ReplacedAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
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
    // A database name that is a connection string of its own holds that string's password
    // in its text: it is shown the same way, in parentheses.
    const std::string& dbname = values["dbname"];
    const std::string database =
        IsConnectionString(dbname) ? "(" + PostgresDisplayAddress(dbname) + ")" : dbname;
    return WithoutSecrets("postgresql://" + (user.empty() ? "" : user + "@") + values["host"] +
                              (port.empty() ? "" : ":" + port) + "/" + database,
                          target);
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

std::string WithoutSecrets(const std::string& text, const std::string& address) {
    std::vector<std::string> secrets;
    std::vector<std::string> nested;
    FindSecrets(address, 0, secrets, nested);
    // The longest first, so a string inside another is not cut in two.
    std::sort(nested.begin(), nested.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string shown = text;
    for (const std::string& string : nested) {
        shown = ReplacedAll(shown, string, "(a connection string)");
    }
    // A message of the client library quotes no password but inside such a value; a short one
    // would blank ordinary words, and is guessed sooner than read anyway.
    for (const std::string& secret : secrets) {
        shown = secret.size() >= 4 ? ReplacedAll(shown, secret, "xxx") : shown;
    }
    return shown;
}

namespace {

void Blank(char* text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        text[i] = 'x';
    }
}

int HexValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// A parameter name of an address, its %XX read as the client library reads them.
std::string Decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void HideInText(char* address, size_t begin, size_t end, int depth);

// user:password@ before the host (with an unencoded "@", up to the last one), and the values of
// secret parameters; a parameter that is a connection string of its own is looked into.
void HideInUri(char* address, size_t begin, size_t end, int depth) {
    const std::string text(address + begin, end - begin);
    const size_t start = text.find("://") + 3;
    const size_t path = std::min(text.find_first_of("/?", start), text.size());
    const size_t at = text.rfind('@', path == 0 ? 0 : path - 1);
    const size_t colon = text.find(':', start);
    if (at != std::string::npos && at >= start && colon < at) {
        Blank(address, begin + colon + 1, begin + at);
    }
    for (size_t p = text.find('?'); p != std::string::npos; p = text.find('&', p + 1)) {
        const size_t stop = std::min(text.find('&', p + 1), text.size());
        const size_t equals = text.find('=', p + 1);
        if (equals == std::string::npos || equals > stop) {
            continue;
        }
        if (IsSecretKeyword(Decoded(text.substr(p + 1, equals - p - 1)))) {
            Blank(address, begin + equals + 1, begin + stop);
        } else {
            HideInText(address, begin + equals + 1, begin + stop, depth + 1);
        }
    }
}

// Overwrites, within [begin, end), the secrets that stand in the text as they are written.
void HideInText(char* address, size_t begin, size_t end, int depth) {
    const std::string text(address + begin, end - begin);
    std::vector<Setting> settings;
    if (depth > 4) {
        return;
    }
    if (IsPostgresUri(text)) {
        HideInUri(address, begin, end, depth);
        return;
    }
    if (!ReadSettings(text, settings)) {
        return;
    }
    // A keyword string, of known keywords or not: a misspelt one may still hold a password.
    for (const Setting& setting : settings) {
        if (IsSecretKeyword(setting.keyword)) {
            Blank(address, begin + setting.value_begin, begin + setting.value_end);
        } else {
            HideInText(address, begin + setting.value_begin, begin + setting.value_end, depth + 1);
        }
    }
}

}  // namespace

void HidePasswordInPlace(char* address) {
    const size_t length = std::strlen(address);
    HideInText(address, 0, length, 0);
    // Whatever the client library still reads as a secret (a form written in a way the text
    // above does not follow: an encoded database name holding an address, say) takes the
    // whole argument with it.
    std::vector<std::string> secrets;
    std::vector<std::string> nested;
    FindSecrets(address, 0, secrets, nested);
    const bool left = std::any_of(secrets.begin(), secrets.end(), [](const std::string& secret) {
        return secret.find_first_not_of('x') != std::string::npos;
    });
    if (left) {
        const std::string text = address;
        Blank(address, IsPostgresUri(text) ? text.find("://") + 3 : 0, length);
    }
}

}  // namespace usage
