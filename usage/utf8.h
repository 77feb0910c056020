// Telling UTF-8 from the 8-bit code pages that model names and host names may also be in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace usage {

// The length of the well-formed UTF-8 character at `i` (1 for ASCII), or 0 when the bytes
// there are not one.
inline size_t Utf8Length(std::string_view text, size_t i) {
    return qav::Utf8Length(text, i);
}

// The columns a text takes on a terminal: a character one, an East Asian wide one or an
// emoji two, a combining mark none; a byte that is not part of a UTF-8 character one.
size_t DisplayWidth(std::string_view text);

// A model's name as every live view shows it (the metrics' labels, the JSON, the tables): a
// UTF-8 text in which \xHH stands for a byte that is not part of a UTF-8 character, a
// control byte (but a tab; a C1 control written in UTF-8 as its two bytes), or a backslash
// that would read as such an escape. So two names
// never show alike, whatever their bytes: `LAT\xE9IN` is the Latin-1 name, `LATéIN` the
// UTF-8 one, and the name written `LAT\xE9IN` shows as `LAT\x5CxE9IN`. The request lines of
// the activity log escape a name the same way.
std::string ShownName(std::string_view name);

// The bytes of a name as a request line logged it: every \xHH read back as its byte.
std::string UnloggedName(std::string_view logged);

}  // namespace usage
