/*
 * Measures and escapes names byte by byte, using the character length Utf8Length finds at each
 * position. DisplayWidth decodes each well-formed character to a code point and sums its columns,
 * counting a stray byte as one. ShownName writes a name as UTF-8 text in which stray bytes,
 * controls other than tab, C1 controls and backslashes that would read as escapes become \xHH
 * escapes. UnloggedName turns such escapes back into their bytes, so a logged name can be matched
 * against the raw names of the table.
 */
#include "usage/utf8.h"

#include <cstdint>

#include "common/log_layout.h"
#include "common/text.h"

namespace usage {
namespace {

// The caller has already found a well-formed character of `length` bytes at i: the lead byte is
// masked by kLead's entry for that length, then six bits are shifted in from each continuation
// byte.
uint32_t CodePoint(std::string_view text, size_t i, size_t length) {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    static const unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t code = byte(i) & kLead[length];
    for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    return code;
}

// The columns of one character, as terminals draw it.
size_t Columns(uint32_t c) {
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
        (c >= 0xFE00 && c <= 0xFE0F)) {
        return 0;  // combining marks, zero-width spaces, variation selectors
    }
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8Length(text, i);
        // A byte that starts no well-formed character counts one column and is stepped over alone,
        // so the loop always advances.
        width += length == 0 ? 1 : Columns(CodePoint(text, i, length));
        i += length == 0 ? 1 : length;
    }
    return width;
}

std::string ShownName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t length = Utf8Length(name, i);
        // A C1 control (U+0080 to U+009F) as a UTF-8 character: some terminals obey it.
        const bool c1_character =
            length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
        // Both bytes are escaped and i is moved onto the second, so a C1 control becomes two \xHH
        // escapes rather than reaching the terminal.
        if (c1_character) {
            qav::AppendHexEscape(c, out);
            qav::AppendHexEscape(static_cast<unsigned char>(name[++i]), out);
        } else if (length == 0 || (qav::IsControlByte(c) && c != '\t') ||
                   qav::layout::ReadsAsEscape(name, i)) {
            qav::AppendHexEscape(c, out);
        } else {
            out.append(name, i, length);
            // Steps past the rest of the character just copied; the loop's ++i takes the last
            // step.
            i += length - 1;
        }
    }
    return out;
}

std::string UnloggedName(std::string_view logged) {
    std::string out;
    out.reserve(logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        // An escape is four bytes, backslash, x and two hex digits read as the high and low halves
        // of a byte; "\x41", say, gives 4*16+1 = 65, and i then moves past the digits.
        if (qav::layout::ReadsAsEscape(logged, i)) {
            out += static_cast<char>(qav::HexDigitValue(logged[i + 2]) * 16 +
                                     qav::HexDigitValue(logged[i + 3]));
            i += 3;
        } else {
            out += logged[i];
        }
    }
    return out;
}

}  // namespace usage
