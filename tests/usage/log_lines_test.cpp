/*
 * Checks the activity-log parsers against text built by the shared fixture helpers, so the tests
 * follow the layout the server writes. ParseStartupBlock reads the server's start-up block into a
 * StartupBlock and answers kComplete, kIncomplete for text that may still grow into a block, or
 * kForeign for text that cannot be one. ParseLogLine sorts one line into a LineKind and fills a
 * RequestLine only for kRequest. BlockTimeToEpoch turns a block's time text into seconds. The
 * block tests share kBlock, built once at namespace scope.
 */
#include "usage/log/log_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/usage/log_text.h"

namespace {

using usage::BlockResult;
using usage::Command;
using usage::LineKind;

// Three models cover a plain count, a count of -1 that must come back unsigned, and a name longer
// than twenty characters.
const std::string kBlock = qavtest::StartupBlockText(
    "2026-12-08-Tue09:30:00", {{"CAM", 5}, {"WIDE CAD", -1}, {"A NAME LONGER THAN TWENTY", 2}});

TEST(StartupBlock, ReadsTheServersTable) {
    usage::StartupBlock block;
    // A request line cut before its line feed follows the block, so block.size must stop at the
    // block's end and equal kBlock.size(), not the whole input's length.
    ASSERT_EQ(usage::ParseStartupBlock(kBlock + "        10.0.0.1   Apply   ", block),
              BlockResult::kComplete);
    // Computer and user are the fixed values StartupBlockText always writes.
    EXPECT_EQ(block.computer, "DESIGN-01");
    EXPECT_EQ(block.user, "SYSTEM");
    EXPECT_EQ(block.time_text, "2026-12-08-Tue09:30:00");
    EXPECT_EQ(block.size, kBlock.size());
    ASSERT_EQ(block.models.size(), 3u);
    EXPECT_EQ(block.models[0].name, "CAM");
    EXPECT_EQ(block.models[0].seats, 5u);
    // Printed signed, stated unsigned: -1 is the file's 4294967295.
    EXPECT_EQ(block.models[1].name, "WIDE CAD");
    EXPECT_EQ(block.models[1].seats, 4294967295u);
    EXPECT_EQ(block.models[2].name, "A NAME LONGER THAN TWENTY");
    EXPECT_EQ(block.models[2].seats, 2u);
}

TEST(StartupBlock, EveryCutOfABlockIsIncompleteAndCrLfReadsTheSame) {
    usage::StartupBlock block;
    // Every prefix, the empty one included, must be kIncomplete and never kForeign, so a reader of
    // a log still being written waits for more bytes. Even a cut inside the two closing blank
    // lines stays incomplete, because only those lines end the block.
    for (size_t size = 0; size < kBlock.size(); ++size) {
        ASSERT_EQ(usage::ParseStartupBlock(kBlock.substr(0, size), block), BlockResult::kIncomplete)
            << "cut after " << size << " bytes";
    }
    // Each LF becomes CR LF, so the text grows by one byte per line, and block.size must count
    // those CRs to equal crlf.size().
    std::string crlf;
    for (char c : kBlock) {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
    }
    ASSERT_EQ(usage::ParseStartupBlock(crlf, block), BlockResult::kComplete);
    EXPECT_EQ(block.size, crlf.size());
    EXPECT_EQ(block.models.size(), 3u);
    EXPECT_EQ(block.time_text, "2026-12-08-Tue09:30:00");
}

TEST(StartupBlock, ForeignTextsAreNotBlocks) {
    // Each case is refused outright rather than waited on: a stray line, a request line with no
    // block before it, non-text bytes, and a block whose seat count is a word.
    const std::string cases[] = {
        "hello\n",
        "        10.0.0.1   Apply                    CAM   Successed...\n",
        "\x7f"
        "ELF\x02\x01\x01",
        // A block whose model line is damaged.
        kBlock.substr(0, kBlock.find("       Model Name")) + "       Model Name  : CAM five\n\n\n",
    };
    for (const std::string& text : cases) {
        usage::StartupBlock block;
        EXPECT_EQ(usage::ParseStartupBlock(text, block), BlockResult::kForeign) << text;
    }
}

// Addresses are right-aligned to column 20 (8 blanks and 12 characters, or 12 blanks and 8). A
// missing command word gives kNone, an escaped model is kept as its logged text, and a trailing CR
// or blanks are ignored. A line is not understood when it lacks the indent, lacks the "..." after
// its outcome word, or has a model too near its command.
TEST(LogLine, ReadsEachLayout) {
    const struct {
        std::string line;
        LineKind kind;
        const char* address;
        Command command;
        const char* model;
        bool success;
    } cases[] = {
        {"        192.168.1.20   Apply                    CAM   Successed...", LineKind::kRequest,
         "192.168.1.20", Command::kTake, "CAM", true},
        {"        192.168.1.31   Release                  CAE   Failed...   \r", LineKind::kRequest,
         "192.168.1.31", Command::kGiveBack, "CAE", false},
        {"        192.168.1.20                 CAM   Failed...   ", LineKind::kRequest,
         "192.168.1.20", Command::kNone, "CAM", false},
        {"            10.0.0.7                       Failed...   ", LineKind::kRequest, "10.0.0.7",
         Command::kNone, "", false},
        {"        192.168.1.20   Apply        CA\\x0AM\\x7F\\x00   Failed...   ",
         LineKind::kRequest, "192.168.1.20", Command::kTake, "CA\\x0AM\\x7F\\x00", false},
        {"        192.168.1.20   Apply    A MODEL NAME WITH BLANKS   Successed...",
         LineKind::kRequest, "192.168.1.20", Command::kTake, "A MODEL NAME WITH BLANKS", true},
        {"the bind function fails.....", LineKind::kFailure, "", Command::kNone, "", false},
        {"", LineKind::kEmpty, "", Command::kNone, "", false},
        {"\r", LineKind::kEmpty, "", Command::kNone, "", false},
        {"random words   Successed...", LineKind::kNotUnderstood, "", Command::kNone, "", false},
        {"192.168.1.20   Apply                    CAM   Successed...", LineKind::kNotUnderstood, "",
         Command::kNone, "", false},
        {"        192.168.1.20   Apply                    CAM   Successed",
         LineKind::kNotUnderstood, "", Command::kNone, "", false},
        {"        192.168.1.20   Apply   CAM   Failed...   ", LineKind::kNotUnderstood, "",
         Command::kNone, "", false},
    };
    for (const auto& c : cases) {
        usage::RequestLine request;
        // The fields are checked only for kRequest, since other kinds leave the request
        // unspecified.
        ASSERT_EQ(usage::ParseLogLine(c.line, request), c.kind) << c.line;
        if (c.kind != LineKind::kRequest) {
            continue;
        }
        EXPECT_EQ(request.address, c.address) << c.line;
        EXPECT_EQ(request.command, c.command) << c.line;
        EXPECT_EQ(request.model, c.model) << c.line;
        EXPECT_EQ(request.success, c.success) << c.line;
    }
}

TEST(LogLine, BlockTimeIsLocalTime) {
    // Differences of 65 seconds and one day (86400) are checked, not absolute values, so the test
    // holds in any time zone; text that is not a block time gives -1.
    const int64_t epoch = usage::BlockTimeToEpoch("2026-12-08-Tue09:30:00");
    ASSERT_GT(epoch, 0);
    EXPECT_EQ(usage::BlockTimeToEpoch("2026-12-08-Tue09:31:05") - epoch, 65);
    EXPECT_EQ(usage::BlockTimeToEpoch("2026-12-09-Wed09:30:00") - epoch, 86400);
    EXPECT_EQ(usage::BlockTimeToEpoch("yesterday"), -1);
    EXPECT_EQ(usage::BlockTimeToEpoch(""), -1);
}

}  // namespace
