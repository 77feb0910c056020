// Telling UTF-8 from the 8-bit code pages that model names and host names may also be in.
#pragma once

#include <cstddef>
#include <string_view>

namespace usage {

// The length of the well-formed UTF-8 character at `i` (1 for ASCII), or 0 when the bytes
// there are not one.
size_t Utf8Length(std::string_view text, size_t i);

}  // namespace usage
