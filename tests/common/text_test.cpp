#include "common/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, RemovesTheSixWhiteSpaceCharactersAtBothEndsOnly) {
    EXPECT_EQ(qav::Trim(" \t\n\v\f\ra b\r\n\t "), "a b");
    EXPECT_EQ(qav::Trim(" \t "), "");
    EXPECT_EQ(qav::Trim(""), "");
}

TEST(ToUpperAscii, ChangesOnlyTheLettersAToZ) {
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
        int64_t count = -7;
        EXPECT_EQ(qav::ParseCount(c.text, 1000, count), c.ok);
        EXPECT_EQ(count, c.ok ? c.count : -7);
    }
}

}  // namespace
