// Activity log text as the server writes it, for test fixtures: the start-up block and
// request lines, line ends as LF.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qavtest {

using ModelTable = std::vector<std::pair<std::string, int>>;

// The block of a start on computer DESIGN-01 as SYSTEM at `time_text`, with these models.
std::string StartupBlockText(const std::string& time_text, const ModelTable& models);

// `command` '+', '-', or anything else for none; `model` as received (it is logged escaped).
std::string RequestLineText(const std::string& address, char command, const std::string& model,
                            bool success);

// A log rewritten again and again under a reader that follows it: `lines` times it is emptied
// (or first renamed to `rotated`, when `renamed`), and after a pause of (i % `cycle`) * `step`
// a take of `model` from an address of its own under `net` ("10.1.") is written alone in it,
// which then stays for `hold`.
struct LogChurn {
    std::string log;
    std::string rotated;
    bool renamed = false;
    int lines = 0;
    std::string net;
    int cycle = 1;
    std::chrono::microseconds step{0};
    std::chrono::microseconds hold{0};
};
void ChurnLog(const LogChurn& churn, const std::string& model);

}  // namespace qavtest
