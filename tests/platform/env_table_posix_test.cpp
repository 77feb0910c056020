/*
 * Checks the text form of the environment table: formatting and parsing undo each other for
 * awkward names and values, a name beginning with '#' is not taken for a comment, name lookup
 * ignores case only for ASCII letters, and the single-name lookup reports the same finding,
 * absence or damage as a full parse.
 */
#include "platform/posix/env_table_posix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EnvTableText, FormatThenParseGivesTheSameTable) {
    platform::EnvTable table;
    std::string all_bytes;
    // The value carries every byte from 1 to 255, and the name holds '=' and a backslash, so each
    // of these must survive the format's escaping.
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

// "\xc4X" is found by "\xc4x" but not by "\xe4x": only A to Z fold, and other bytes must match
// exactly.
TEST(EnvTableText, FindIgnoresAsciiCaseOnly) {
    const platform::EnvTable table = {{"Path", "1"}, {"\xc4X", "2"}};
    EXPECT_EQ(platform::FindEnvEntry(table, "PATH"), 0);
    EXPECT_EQ(platform::FindEnvEntry(table, "\xe4x"), -1);
    EXPECT_EQ(platform::FindEnvEntry(table, "\xc4x"), 1);
}

// The lookup that reads take must agree with the whole parse on every text: what is found,
// what is not there, and what is damaged (also after the line that was looked for).
TEST(EnvTableText, LookupAgreesWithTheWholeParse) {
    const std::vector<std::string> texts = {
        "",
        "# only a comment\n\n",
        "A=1\nB=2",
        "a=first\nA=second\n",
        "ODD\\x3DNAME=v\\x0Aw\n",
        "A=1\nno equals sign\n",
        "A=1\n=nameless\n",
        "A=1\nB=\\x4\n",
        "A=\\q1\n",
        "A\\x=1\n",
        "A=\nB=x=y\n",
    };
    for (const std::string& text : texts) {
        platform::EnvTable table;
        const bool intact = platform::ParseEnvTable(text, table);
        for (const std::string name : {"A", "a", "B", "ODD=NAME", "C"}) {
            std::string value = "stale";
            const int found = platform::LookupEnvTable(text, name, value);
            const int index = platform::FindEnvEntry(table, name);
            // Damage anywhere makes the lookup -1, even for a name found before the bad line: in
            // "A=1\nno equals sign\n", looking up "A" still gives -1.
            EXPECT_EQ(found, !intact ? -1 : index >= 0 ? 1 : 0) << text << " / " << name;
            // The value starts as "stale", so this also checks that a lookup that finds nothing,
            // or fails, clears it.
            EXPECT_EQ(value, found == 1 ? table[index].second : "") << text << " / " << name;
        }
    }
}

}  // namespace
