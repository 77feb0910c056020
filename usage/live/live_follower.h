// Follows the activity log as the server writes it, for figures served while it runs: each
// poll reads only the lines written since the last, and a new start of the server (a new
// start-up block, a log emptied or replaced) starts the figures again from nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usage/live/pool_watch.h"
#include "usage/live/recent_refusals.h"
#include "usage/views/now_view.h"

namespace usage {

// What one poll saw; never changed once made, so it can be shared with readers.
struct LiveSnapshot {
    NowSummary now;  // as `qavusage now` would show it
    Status status;   // of reading the log and the model file at this poll
    bool log_readable = false;
    int64_t run_started_s = -1;  // the start of the server's current run, seconds since 1970
    RecentRefusals::Counts recent;
    int64_t made_ms = 0;  // wall clock
    uint64_t log_bytes_read = 0;
    std::shared_ptr<const PoolState> pool;  // null without a seat pool

    // What the routes made of it, made once for each snapshot by the first reader that asks.
    struct Rendered {
        std::once_flag once;
        std::string text;
    };
    mutable Rendered metrics;
    mutable Rendered now_json;
    mutable Rendered recent_json;

    // The clients that hold seats, by address; made once, by the first reader that asks.
    const std::vector<ClientUsage>& Holders() const;

  private:
    mutable std::once_flag holders_once_;
    mutable std::vector<ClientUsage> holders_;
};

class LiveFollower {
  public:
    explicit LiveFollower(const NowSources& sources) : sources_(sources) {
        summary_.replay.SetPooled(sources.pooled);
    }

    // Reads what the log added; true when the figures changed.
    bool Poll(int64_t now_ms);
    // The figures as they stand, with the service's state and the model file looked at now.
    std::shared_ptr<LiveSnapshot> Snapshot(int64_t now_ms) const;
    uint64_t log_bytes_read() const { return position_.read_to; }

  private:
    NowSources sources_;
    NowSummary summary_;
    LogPosition position_;
    Status log_status_;
    RecentRefusals recent_;
    bool joined_ = false;
};

}  // namespace usage
