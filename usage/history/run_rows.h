// The rows of one run of the server, as the collector stores them: each request line with
// what it did and the seats in use after it, replayed from the start of the run.
#pragma once

#include <cstdint>
#include <string>

#include "usage/history/history.h"
#include "usage/log/log_lines.h"
#include "usage/log/replay.h"

namespace usage {

class RunRows {
  public:
    // A new run: nothing in use.
    void Start(const StartupBlock& block);
    // After a restart of the collector: the counts of the lines before `read_to` (stored
    // already) replayed from the log again. False when the log cannot be read.
    bool Resume(const std::string& log_path, const StartupBlock& block, uint64_t read_to);
    // Whether the counts are those of the run, so that rows can follow.
    bool started() const { return started_; }
    // The counts are no longer known (a write failed, the database changed).
    void Forget() { started_ = false; }

    // The row of one request line, applied to the counts. The row owns its texts.
    RequestRow Row(const RequestLine& request);

  private:
    SeatReplay replay_;
    bool started_ = false;
};

}  // namespace usage
