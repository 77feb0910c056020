/*
 * Checks the text codec by what it does. Every byte value, at positions spread over 1,100 bytes,
 * must come back unchanged through EncodeText and DecodeText and keep the text's length. It must
 * encode to a zero byte only when it is zero itself, and fixed vectors fix the encoded bytes.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

TEST(Codec, EveryByteAtEveryPositionRoundTripsAndOnlyZeroMapsToZero) {
    // The byte under test is always the last of its text, at positions 0, 7, 14 and so on up to
    // 1099, with 'a' in front of it.
    for (size_t position = 0; position < 1100; position += 7) {
        for (int value = 0; value < 256; ++value) {
            std::string plain(position + 1, 'a');
            plain[position] = static_cast<char>(value);
            const std::string encoded = qav::EncodeText(plain);
            ASSERT_EQ(encoded.size(), plain.size());
            ASSERT_EQ(encoded[position] == '\0', value == 0) << position << " " << value;
            ASSERT_EQ(qav::DecodeText(encoded), plain);
        }
    }
}

TEST(Codec, PublishedVectors) {
    // The same vectors stand in docs/protocol.md, for writers of other clients.
    EXPECT_EQ(Hex(qav::EncodeText("+QAVCLI/1.0CAM")), "90dbf02b3d6b8d98bfe109416495");
    EXPECT_EQ(Hex(qav::EncodeText("+CAM+")), "90cdf02225");
    EXPECT_EQ(Hex(qav::EncodeText("errorCAM")), "cafc22446c6285b6");
    EXPECT_EQ(qav::DecodeText(qav::EncodeText("")), "");
}

}  // namespace
