// The rows of one run of the server, as the collector stores them: each request line with
// what it did and the seats in use after it, replayed from the start of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "usage/history/history.h"
#include "usage/log/log_lines.h"
#include "usage/log/replay.h"

namespace usage {

// The rows around a time no collector watched, from `from_ms` to `to_ms`: for every model in
// use and every client holding some of it, the seats drop to none at `from_ms` and come back
// as `replay` has them at `to_ms`.
std::vector<RequestRow> GapRows(const SeatReplay& replay, int64_t from_ms, int64_t to_ms);

class RunRows {
  public:
    // A new run: nothing in use.
    void Start(const StartupBlock& block);
    // After a restart of the collector: the counts of the lines before `read_to` (stored
    // already) replayed from the log again. False when the log cannot be read.
    bool Resume(platform::ReadableFile& log, const StartupBlock& block, uint64_t read_to);
    // The same where the log no longer holds those lines (it was replaced while the server
    // ran): the counts as the run's stored rows leave them.
    void Resume(const RunLevels& levels);
    // Whether the counts are those of the run, so that rows can follow.
    bool started() const { return started_; }
    // The counts are no longer known (a write failed, the database changed).
    void Forget() { started_ = false; }

    // The row of one request line, applied to the counts. The row owns its texts.
    RequestRow Row(const RequestLine& request);

    std::vector<RequestRow> GapRows(int64_t from_ms, int64_t to_ms) const {
        return usage::GapRows(replay_, from_ms, to_ms);
    }
    // Only the first half: the seats are unknown from `from_ms` on (a run that ends unwatched).
    std::vector<RequestRow> EndedRows(int64_t from_ms) const;

  private:
    SeatReplay replay_;
    bool started_ = false;
};

}  // namespace usage
