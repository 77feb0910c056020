// The `now` view: the seats in use since the server's last start, replayed from the activity
// log, as a table for people or as JSON for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usage/log/log_lines.h"
#include "usage/log/replay.h"
#include "usage/status.h"

namespace usage {

struct NowSummary {
    std::string log_path;
    std::string model_path;
    bool log_found = false;
    bool block_found = false;  // false: no log yet, a start still being written, or a log
                               // without a start-up block
    bool lines_read = false;   // the replay is the log's, not the model file's table
    StartupBlock block;
    SeatReplay replay;
    int64_t requests = 0;
    int64_t network_failures = 0;  // the server stopped after one
    int64_t not_understood = 0;    // lines that fit no layout of the log
    std::vector<std::string> notes;
};

// kNoInput when neither the log nor the model file can tell anything, kForeignLog when the
// log is not an activity log, kFailed when it cannot be read.
Status SummariseNow(const std::string& log_path, const std::string& model_path,
                    NowSummary& summary);

std::string NowTable(const NowSummary& summary);
std::string NowJson(const NowSummary& summary);

}  // namespace usage
