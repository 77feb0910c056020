// Helpers for the system's 8-bit texts (std::string: counted, held by value, one byte per
// character). Every rule here is ASCII-only on purpose: bytes above 0x7F belong to the
// administrator's code page and pass through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qav {

// Blank, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Removes white space at both ends.
std::string Trim(const std::string& text);

// Appends the byte as "\xHH" (two upper-case hex digits): the one escape form of every
// text file this system writes for people.
void AppendHexEscape(unsigned char byte, std::string& out);

// The value of a hex digit (either case), or -1 for any other byte.
inline int HexDigitValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

// Bytes below 0x20, and 0x7F.
inline bool IsControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// The length of the well-formed UTF-8 character at `i` (1 for ASCII), or 0 when the bytes
// there are not one (no overlong forms, no surrogates, nothing past U+10FFFF).
size_t Utf8Length(std::string_view text, size_t i);

// Appends `text` for a person's terminal, with every byte that could drive it written as
// \xHH: the control bytes (below 0x20, and 0x7F) but those in `kept`, and the C1 controls
// (U+0080 to U+009F: CSI, OSC, ST...) whether they come as raw bytes 0x80 to 0x9F, which an
// 8-bit terminal obeys, or as UTF-8 characters, which some UTF-8 terminals obey. A byte from
// 0x80 to 0x9F that is part of another UTF-8 character passes, as does any other byte above
// 0x7F: a UTF-8 text shows as written, and so does most of a code page's text.
void AppendForTerminal(std::string_view text, std::string& out, std::string_view kept = "");
std::string ForTerminal(std::string_view text);

// Appends `text`, each byte for which `escaped(byte)` holds written as "\xHH".
template <typename Escaped>
void AppendEscaped(std::string_view text, Escaped escaped, std::string& out) {
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (escaped(byte)) {
            AppendHexEscape(byte, out);
        } else {
            out += c;
        }
    }
}

// Upper-cases the letters a to z; every other byte stays as it is.
std::string ToUpperAscii(std::string text);

// printf into a text of whatever length the result needs: nothing is cut.
std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Reads an optionally signed decimal number after leading white space, stopping at the first
// byte that is not a digit. No digits give 0; values outside the signed 32-bit range give the
// nearest limit.
int32_t ParseInt32(const std::string& text);

// A count written as decimal digits only (no sign, no blanks) of at most `most`; false for
// anything else, and for a larger count, whose digits are never turned into a number that
// could overflow. `most` is below 2^63 / 10.
bool ParseCount(const std::string& text, int64_t most, int64_t& count);

}  // namespace qav
