/*
 * Fixes the small text helpers by their outputs: Trim, ASCII-only upper-casing, the signed 32-bit
 * parser with its saturation, the bounded digit-only count parser, and the terminal escaper that
 * writes control bytes as \xHH while passing text bytes through.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, RemovesTheSixWhiteSpaceCharactersAtBothEndsOnly) {
    // Only the ends are trimmed: the blank between a and b stays, and vertical tab and form feed
    // count as white space too.
    EXPECT_EQ(qav::Trim(" \t\n\v\f\ra b\r\n\t "), "a b");
    EXPECT_EQ(qav::Trim(" \t "), "");
    EXPECT_EQ(qav::Trim(""), "");
}

TEST(ToUpperAscii, ChangesOnlyTheLettersAToZ) {
    // Bytes from 0x80 up are left as they are, so text in a multi-byte encoding keeps its bytes
    // when upper-cased.
    EXPECT_EQ(qav::ToUpperAscii("cam-x_z\xe4\xb5"), "CAM-X_Z\xe4\xb5");
}

struct NumberCase {
    const char* text;
    int32_t value;
};

class ParseInt32Test : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseInt32Test, ReadsSignDigitsAndSaturates) {
    EXPECT_EQ(qav::ParseInt32(GetParam().text), GetParam().value);
}

// Leading white space is skipped and one sign read, then digits up to the first non-digit. No
// digit gives 0, and a value past the 32-bit range sticks at the range's end instead of wrapping,
// while leading zeros alone do not count as overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInt32Test,
    ::testing::Values(NumberCase{"7000", 7000}, NumberCase{"  \t+42", 42}, NumberCase{"-1", -1},
                      NumberCase{"5 seats", 5}, NumberCase{"12abc", 12}, NumberCase{"abc", 0},
                      NumberCase{"", 0}, NumberCase{"-", 0}, NumberCase{"+ 5", 0},
                      NumberCase{"2147483647", 2147483647}, NumberCase{"2147483648", 2147483647},
                      NumberCase{"99999999999999999999999", 2147483647},
                      NumberCase{"-2147483648", -2147483647 - 1},
                      NumberCase{"-2147483649", -2147483647 - 1},
                      NumberCase{"-000000000000000000000012", -12}));

}  // namespace

namespace {

// Counts of the policy and the tools: digits only, bounded, never an overflow on the way.
TEST(ParseCount, DigitsOnlyUpToTheLimit) {
    const struct {
        const char* text;
        bool ok;
        int64_t count;
    } cases[] = {
        {"0", true, 0},
        {"1000", true, 1000},
        {"1001", false, 0},
        {"0000001000", true, 1000},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1e3", false, 0},
        {"99999999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The output starts at -7 so that a refused text can be seen to leave it untouched; 1001
        // against the limit 1000 shows the limit itself is accepted.
        int64_t count = -7;
        EXPECT_EQ(qav::ParseCount(c.text, 1000, count), c.ok);
        EXPECT_EQ(count, c.ok ? c.count : -7);
    }
}

}  // namespace

namespace {

// What every tool writes for a person's terminal: nothing in it can drive the terminal, and
// text in UTF-8 or a code page still reads as written.
TEST(ForTerminal, EscapesEveryControlAndKeepsText) {
    // A byte from 0x80 to 0x9F is escaped where it could act as a C1 control, alone or after 0xC2,
    // but kept as a continuation byte inside a longer UTF-8 character. A lead byte left at the end
    // is kept while its cut-off continuation is escaped.
    const struct {
        const char* why;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "CAM design-1", "CAM design-1"},
        {"C0 and DEL", "a\x1B]0;x\x07\x7F", "a\\x1B]0;x\\x07\\x7F"},
        {"line ends and tabs are controls too", "a\r\n\tb", "a\\x0D\\x0A\\x09b"},
        {"C1 as raw bytes: CSI, OSC, ST",
         "a\x9B"
         "31m\x9D"
         "0;x\x9C",
         "a\\x9B31m\\x9D0;x\\x9C"},
        {"C1 as UTF-8 characters",
         "a\xC2\x9B"
         "31m\xC2\x80",
         "a\\xC2\\x9B31m\\xC2\\x80"},
        {"UTF-8 text, a continuation byte in 0x80-0x9F among it", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
         "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"a no-break space (U+00A0) is text",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"Latin-1 and code page bytes from 0xA0", "caf\xE9 \xB0\xA1", "caf\xE9 \xB0\xA1"},
        {"a code page's lead byte below 0xA0 could be a C1",
         "\x87\x5C"
         "A",
         "\\x87\x5C"
         "A"},
        {"a UTF-8 character cut short", "a\xE2\x82", "a\xE2\\x82"},
        {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qav::ForTerminal(c.text), c.shown) << c.why;
    }
    std::string kept;
    // The third argument lists the controls that pass unescaped: here line feed, carriage return
    // and tab come through, while ESC and the raw 0x9B byte are still escaped, and the result is
    // appended to `kept`.
    qav::AppendForTerminal("a\r\n\tb\x1B\x9B", kept, "\n\r\t");
    EXPECT_EQ(kept, "a\r\n\tb\\x1B\\x9B");
}

}  // namespace
