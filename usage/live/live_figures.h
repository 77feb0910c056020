// The figures `serve` answers with, shared between the thread that follows the log and the
// threads that answer: a snapshot is made only when one is asked for and the figures changed
// since the last (or it is old enough that the service's state should be looked at again), so
// following the log costs nothing that nobody reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "usage/live/live_follower.h"

namespace usage {

class LiveFigures {
  public:
    LiveFigures(const NowSources& sources, int64_t refresh_ms)
        : follower_(sources), refresh_ms_(refresh_ms) {}

    // The follower's thread: reads what the log added.
    void Poll(int64_t now_ms);
    // The pool's thread: what the pool holds now.
    void SetPool(std::shared_ptr<const PoolState> pool);
    // Any thread: the figures as they stand.
    std::shared_ptr<const LiveSnapshot> Latest(int64_t now_ms);

    int64_t polls() const { return polls_; }
    int64_t last_poll_ms() const { return last_poll_ms_; }

  private:
    std::mutex mutex_;
    LiveFollower follower_;
    std::shared_ptr<const LiveSnapshot> latest_;
    std::shared_ptr<const PoolState> pool_;
    bool changed_ = true;
    const int64_t refresh_ms_;
    std::atomic<int64_t> polls_{0};
    std::atomic<int64_t> last_poll_ms_{0};
};

}  // namespace usage
