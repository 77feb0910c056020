/*
 * Byte-level helpers for trimming, for \xHH escaping, for checking UTF-8 so a text can be shown on
 * a terminal, for printf into a growing string, and for reading decimal numbers. The two number
 * readers saturate or refuse rather than overflow. No function keeps state between calls, and
 * every rule works on plain bytes.
 */
#include "common/text.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

namespace qav {

// An empty text, or one of white space only, gives "", because begin meets end in the first loop.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The high four bits pick the first digit and the low four the second, so byte 155 gives "\x9B".
void AppendHexEscape(unsigned char byte, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

// `i` must be below text.size(), because the lead byte is read before any bounds check. Lead bytes
// 0x80 to 0xC1 give 0: they are continuation bytes, or they would start an overlong two-byte form.
size_t Utf8Length(std::string_view text, size_t i) {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char c = byte(i);
    const size_t length = c < 0x80    ? 1
                          : c >= 0xF5 ? 0
                          : c >= 0xF0 ? 4
                          : c >= 0xE0 ? 3
                          : c >= 0xC2 ? 2
                                      : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Only three- and four-byte forms need their second byte checked against the lead byte. A
    // two-byte form's overlongs are already refused by the 0xC2 floor. For example, E0 80 80 is
    // refused because 0x80 is below 0xA0.
    const unsigned char next = length > 2 ? byte(i + 1) : 0;
    if ((c == 0xE0 && next < 0xA0) || (c == 0xED && next >= 0xA0) || (c == 0xF0 && next < 0x90) ||
        (c == 0xF4 && next >= 0x90)) {
        return 0;
    }
    return length;
}

// Works one character at a time. A valid multi-byte character is copied whole and `i` skips its
// tail, so a continuation byte inside it is never judged alone. A byte that starts no valid
// character is escaped when it is 0x80 to 0x9F and copied alone otherwise. For example, bytes 0x41
// 0x9B 0xE9 give "A", then "\x9B", then 0xE9 copied as it is.
void AppendForTerminal(std::string_view text, std::string& out, std::string_view kept) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : Utf8Length(text, i);
        // A two-byte character from C2 80 to C2 9F is a C1 control, so both its bytes are escaped
        // and the loop steps past the second.
        const bool c1_character =
            length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        const bool control =
            (c < 0x20 || c == 0x7F) && kept.find(static_cast<char>(c)) == std::string_view::npos;
        if (c1_character) {
            AppendHexEscape(c, out);
            AppendHexEscape(static_cast<unsigned char>(text[++i]), out);
        } else if (control || (length == 0 && c < 0xA0)) {
            AppendHexEscape(c, out);
        } else {
            const size_t whole = length == 0 ? 1 : length;
            out.append(text.substr(i, whole));
            i += whole - 1;
        }
    }
}

std::string ForTerminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendForTerminal(text, out);
    return out;
}

// Takes its text by value and upper-cases that copy in place.
std::string ToUpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The first vsnprintf only measures and uses up `arguments`, so the copy `again` feeds the real
// write. One extra byte is sized for the zero that vsnprintf writes, then dropped. A negative
// length (an encoding failure) or a zero length gives "".
std::string Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.pop_back();
    }
    va_end(again);
    return text;
}

int32_t ParseInt32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude in 64 bits and stop growing it once it is past every limit,
    // so that any number of digits is read without overflow.
    const int64_t cap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (magnitude <= cap) {
            magnitude = magnitude * 10 + (text[i] - '0');
        }
    }
    // cap is 2^31. "-2147483648" gives the minimum exactly, while "2147483647" or any larger
    // positive value, such as "99999999999", gives the maximum. A sign with no digits gives 0.
    if (negative) {
        return magnitude >= cap ? std::numeric_limits<int32_t>::min()
                                : static_cast<int32_t>(-magnitude);
    }
    return magnitude >= cap - 1 ? std::numeric_limits<int32_t>::max()
                                : static_cast<int32_t>(magnitude);
}

// `value` is at most `most` before each multiply, and `most` is below 2^63 / 10, so value * 10 + 9
// stays in range. Leading zeros are accepted: "007" gives 7.
bool ParseCount(const std::string& text, int64_t most, int64_t& count) {
    if (text.empty()) {
        return false;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > most) {
            return false;
        }
    }
    count = value;
    return true;
}

}  // namespace qav
