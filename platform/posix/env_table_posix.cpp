/*
 * Converts the machine environment table between its text and an EnvTable of name and value pairs.
 * FormatEnvTable writes two comment lines and then each pair, escaped by Escape. ParseEnvTable
 * reverses this, undoing each \xHH with Unescape and keeping only the first of any names that
 * differ just in ASCII case. LookupEnvTable applies the same rules to one name in a single pass
 * over the text, and FindEnvEntry gives the index of a name in a built table.
 */
#include "platform/posix/env_table_posix.h"

#include <cstring>
#include <unordered_set>

#include "common/text.h"

namespace platform {
namespace {

const char kEscapes[] =
    "# Bytes below 0x20, 0x7F and \"\\\" (and \"=\" and \"#\" in a name) are written as \\xHH.\n";

void Escape(const std::string& text, bool is_name, std::string& out) {
    // In a name "=" would end it and a leading "#" would make the line a comment.
    qav::AppendEscaped(
        text,
        [is_name](unsigned char c) {
            return qav::IsControlByte(c) || c == '\\' || (is_name && (c == '=' || c == '#'));
        },
        out);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Unescapes `size` bytes at `text` into `out`, or only checks them when `out` is null.
bool Unescape(const char* text, size_t size, std::string* out) {
    if (out != nullptr) {
        out->clear();
    }
    for (size_t i = 0; i < size; ++i) {
        if (text[i] != '\\') {
            if (out != nullptr) {
                *out += text[i];
            }
            continue;
        }
        // An escape needs four bytes inside `size`: a backslash, 'x' and two hex digits. So \x41
        // gives 4 * 16 + 1, byte 65, while a trailing \x4 is damage.
        if (i + 3 >= size || text[i + 1] != 'x')
            return false;
        const int high = HexValue(text[i + 2]);
        const int low = HexValue(text[i + 3]);
        if (high < 0 || low < 0)
            return false;
        if (out != nullptr) {
            *out += static_cast<char>(high * 16 + low);
        }
        // Lands on the second digit; the loop's ++i steps past it.
        i += 3;
    }
    return true;
}

bool Unescape(const std::string& text, std::string& out) {
    return Unescape(text.data(), text.size(), &out);
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerName(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) {
        c = LowerAscii(c);
    }
    return lower;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

}  // namespace

bool ParseEnvTable(const std::string& text, EnvTable& table) {
    table.clear();
    std::unordered_set<std::string> seen;  // names in lower case, so that a read is linear
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(begin, end - begin);
        // Steps past the newline, so a final newline adds no empty line and a missing one loses
        // nothing.
        begin = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The first '=' ends the name, so a value may hold '=' unescaped.
        const size_t equals = line.find('=');
        std::string name;
        std::string value;
        if (equals == std::string::npos || !Unescape(line.substr(0, equals), name) ||
            name.empty() || !Unescape(line.substr(equals + 1), value)) {
            // Damage anywhere leaves the table empty, never partly read.
            table.clear();
            return false;
        }
        if (seen.insert(LowerName(name)).second) {  // a hand-edited repeat: the first one counts
            table.emplace_back(std::move(name), std::move(value));
        }
    }
    return true;
}

int LookupEnvTable(const std::string& text, const std::string& name, std::string& value) {
    // Read before every log entry: one pass, and no copy of a line that is not the one.
    value.clear();
    bool found = false;
    std::string line_name;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        const char* line = text.data() + begin;
        const size_t size = end - begin;
        begin = end + 1;
        if (size == 0 || line[0] == '#')
            continue;
        const char* equals = static_cast<const char*>(std::memchr(line, '=', size));
        // A line without '=' gets name size 0 and is judged damage like an empty name; the short
        // circuit then keeps equals + 1 from being read.
        const size_t name_size = equals == nullptr ? 0 : static_cast<size_t>(equals - line);
        // Once the name is found, later lines are only checked, not stored, so damage after the
        // match still gives -1, as ParseEnvTable would.
        const bool name_ok =
            name_size > 0 && Unescape(line, name_size, found ? nullptr : &line_name);
        const bool wanted = name_ok && !found && SameName(line_name, name);
        if (!name_ok || !Unescape(equals + 1, size - name_size - 1, wanted ? &value : nullptr)) {
            value.clear();
            return -1;
        }
        found = found || wanted;
    }
    return found ? 1 : 0;
}

std::string FormatEnvTable(const EnvTable& table, const std::string& heading) {
    // The heading and kEscapes both start with '#', so ParseEnvTable skips them.
    std::string text = "# " + heading + "\n" + kEscapes;
    for (const auto& entry : table) {
        Escape(entry.first, true, text);
        text += '=';
        Escape(entry.second, false, text);
        text += '\n';
    }
    return text;
}

// Returns the first match in order; a parsed table holds each name once, regardless of case.
int FindEnvEntry(const EnvTable& table, const std::string& name) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (SameName(table[i].first, name))
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace platform
