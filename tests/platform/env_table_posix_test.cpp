#include "platform/env_table_posix.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvTableText, FormatThenParseGivesTheSameTable) {
    platform::EnvTable table;
    std::string all_bytes;
    for (int c = 1; c < 256; ++c) {
        all_bytes += static_cast<char>(c);
    }
    table.emplace_back("A=B\\", all_bytes);
    table.emplace_back("EMPTY", "");
    platform::EnvTable back;
    ASSERT_TRUE(platform::ParseEnvTable(platform::FormatEnvTable(table), back));
    EXPECT_EQ(back, table);
}

TEST(EnvTableText, NameStartingWithHashIsNotReadBackAsAComment) {
    const platform::EnvTable table = {{"#DA=B", "1"}, {"A#B", "2"}};
    platform::EnvTable back;
    ASSERT_TRUE(platform::ParseEnvTable(platform::FormatEnvTable(table), back));
    EXPECT_EQ(back, table);
}

TEST(EnvTableText, FindIgnoresAsciiCaseOnly) {
    const platform::EnvTable table = {{"Path", "1"}, {"\xc4X", "2"}};
    EXPECT_EQ(platform::FindEnvEntry(table, "PATH"), 0);
    EXPECT_EQ(platform::FindEnvEntry(table, "\xe4x"), -1);
    EXPECT_EQ(platform::FindEnvEntry(table, "\xc4x"), 1);
}

}  // namespace
