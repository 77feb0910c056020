/*
 * Encoding and decoding both rotate each non-zero byte within 1..255 by a shift that depends on
 * its position; decoding uses the complementary shift, so the two cancel.
 */
#include "common/codec.h"

namespace qav {
namespace {

// The shift of the byte at `position`, in 0..254.
unsigned Shift(size_t position) {
    return static_cast<unsigned>((position * 37 + 101) % 255);
}

std::string Move(const std::string& text, bool forward) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned byte = static_cast<unsigned char>(text[i]);
        if (byte == 0) {
            continue;
        }
        const unsigned shift = forward ? Shift(i) : 255 - Shift(i);
        // At position 0 the shift is 101, so byte 1 encodes to (0+101)%255+1 = 102; decoding
        // shifts by 154, giving (101+154)%255+1 = 1.
        out[i] = static_cast<char>((byte - 1 + shift) % 255 + 1);
    }
    return out;
}

}  // namespace

std::string EncodeText(const std::string& plain) {
    return Move(plain, true);
}

std::string DecodeText(const std::string& encoded) {
    return Move(encoded, false);
}

}  // namespace qav
