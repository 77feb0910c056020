// Reading the activity log back: its start-up block and its request lines. The log is a text
// for people, so each line is recognised by its fixed layout; a line that fits none of them is
// reported as not understood rather than guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usage {

// One model line of the start-up block. The server prints the count as a signed 32-bit
// number, so a count above 2147483647 shows as negative; `seats` holds it as the file states
// it again (its 32-bit pattern).
struct BlockModel {
    std::string name;
    uint32_t seats = 0;

    bool operator==(const BlockModel& other) const {
        return name == other.name && seats == other.seats;
    }
    bool operator!=(const BlockModel& other) const { return !(*this == other); }
};

struct StartupBlock {
    std::string computer;
    std::string user;
    std::string time_text;  // "2026-12-08-Tue09:30:00", local time of the server's machine
    std::vector<BlockModel> models;
    uint64_t size = 0;  // bytes from the start of the file to the end of the block
};

enum class BlockResult {
    kComplete,
    kIncomplete,  // the start of a block, still being written (or cut short)
    kNoBlock,     // the file starts with request lines: the server's log was pointed at it
                  // while it ran, or its start-up block could not be written
    kForeign,     // the file starts with neither
};

// Reads the block at the start of `text` (the first bytes of the file, as many as are there).
BlockResult ParseStartupBlock(std::string_view text, StartupBlock& block);

enum class Command : char { kTake = '+', kGiveBack = '-', kNone = ' ' };

struct RequestLine {
    std::string_view address;
    Command command = Command::kNone;
    std::string_view model;  // as logged: control bytes as \xHH, a long name may end in "..."
    bool success = false;
};

enum class LineKind {
    kEmpty,
    kRequest,
    kFailure,  // the network set-up failed; the server stopped after it
    kNotUnderstood,
};

// `line` without its line end (a carriage return before it is dropped here).
LineKind ParseLogLine(std::string_view line, RequestLine& request);

// Seconds since 1970 of a block's time text read as local time, or -1.
int64_t BlockTimeToEpoch(const std::string& time_text);

}  // namespace usage
