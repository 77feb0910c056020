// Opening and reading a file an administrator names, on every platform: what stands at the
// path is judged by the handle opened, and nothing past the reader's limit is read.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

TEST(ReadableFile, WhatStandsAtThePathDecidesTheResult) {
    const std::string dir = qavtest::ScratchDir();
    const std::string file = dir + "file_test.txt";
    qavtest::WriteFileBytes(file, "0123456789");
    // Each case pairs a path and a byte limit with the result and text that ReadWholeFile must
    // give.
    const struct {
        const char* what;
        std::string path;
        size_t most;
        platform::FileResult result;
        const char* text;
    } cases[] = {
        {"a regular file", file, 10, platform::FileResult::kRead, "0123456789"},
        {"one byte over the limit", file, 9, platform::FileResult::kTooLarge, ""},
        {"nothing there", dir + "no-such-file", 10, platform::FileResult::kMissing, ""},
        {"a folder", dir, 10, platform::FileResult::kNotRegular, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "stale";
        std::string why;
        EXPECT_EQ(platform::ReadWholeFile(c.path, c.most, text, &why), c.result);
        // The text starts as "stale", so every refusal must leave it empty, and `why` must be
        // filled exactly when the result is not kRead.
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(why.empty(), c.result == platform::FileResult::kRead) << why;
    }
    std::remove(file.c_str());
}

TEST(ReadableFile, ReadsSeeksAndHandsOverToAStream) {
    const std::string path = qavtest::ScratchDir() + "file_stream.txt";
    qavtest::WriteFileBytes(path, "first\nsecond\n");
    platform::ReadableFile file;
    ASSERT_EQ(file.Open(path), platform::FileResult::kRead);
    // "first\n" is 6 bytes and "second\n" is 7, giving 13; Seek(6) then lands on the 's' of
    // "second".
    EXPECT_EQ(file.identity().size, 13u);
    ASSERT_TRUE(file.Seek(6));
    char buffer[16] = {};
    size_t got = 0;
    ASSERT_TRUE(file.Read(buffer, 3, got));
    EXPECT_EQ(std::string(buffer, got), "sec");
    // The stream takes over the handle at its current position, just past "sec", so fgets goes on
    // with "ond\n" and the file object is closed.
    const qav::ScopedFile stream = file.ToStream();
    ASSERT_TRUE(stream);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(std::fgets(buffer, sizeof buffer, stream.get()), buffer);
    EXPECT_STREQ(buffer, "ond\n");
    std::remove(path.c_str());
}

// A version replaced by another of the same size is told apart without reading it.
TEST(ReadableFile, ALookTellsAReplacedVersion) {
    const std::string path = qavtest::ScratchDir() + "file_identity.txt";
    const std::string next = path + ".next";
    qavtest::WriteFileBytes(path, "AAAA");
    platform::FileIdentity before;
    ASSERT_EQ(platform::LookAtFile(path, before), platform::FileResult::kRead);
    {
        platform::ReadableFile opened;
        ASSERT_EQ(opened.Open(path), platform::FileResult::kRead);
        // The identity taken from the open handle must equal the one LookAtFile gives for the same
        // path.
        EXPECT_EQ(opened.identity(), before);
    }
    qavtest::WriteFileBytes(next, "BBBB");
    std::remove(path.c_str());  // Windows' rename does not replace
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    platform::FileIdentity after;
    ASSERT_EQ(platform::LookAtFile(path, after), platform::FileResult::kRead);
    // Both versions are 4 bytes long, yet their identities differ without either being read.
    EXPECT_NE(after, before);
    std::remove(path.c_str());
    EXPECT_EQ(platform::LookAtFile(path, after), platform::FileResult::kMissing);
}

// A file renamed within its folder (a rotated log) is found again among its siblings.
TEST(ReadableFile, SiblingsAreListedButNotThePathItself) {
    const std::string dir = qavtest::ScratchDir();
    const std::string path = dir + "siblings.log";
    const std::string rotated = dir + "siblings.log.1";
    qavtest::WriteFileBytes(path, "now");
    qavtest::WriteFileBytes(rotated, "before");
    std::vector<std::string> siblings;
    ASSERT_TRUE(platform::ListSiblings(path, siblings));
    const auto listed = [&siblings](const std::string& name) {
        return std::count(siblings.begin(), siblings.end(), name);
    };
    EXPECT_EQ(listed(rotated), 1);
    EXPECT_EQ(listed(path), 0);
    // The folder's own entries "." and ".." must not be listed.
    EXPECT_EQ(listed(dir + "."), 0);
    EXPECT_EQ(listed(dir + ".."), 0);
    platform::FileIdentity identity;
    ASSERT_EQ(platform::LookAtFile(rotated, identity), platform::FileResult::kRead);
    // "before" is 6 bytes, so the rotated file's identity is read correctly.
    EXPECT_EQ(identity.size, 6u);
    siblings.clear();
    // The separator follows the scratch folder's last character, so the missing parent folder is
    // tested on each platform and ListSiblings must return false.
    EXPECT_FALSE(platform::ListSiblings(
        dir + "no-such-folder" + (dir.back() == '/' ? "/" : "\\") + "x.log", siblings));
    std::remove(path.c_str());
    std::remove(rotated.c_str());
}

}  // namespace
