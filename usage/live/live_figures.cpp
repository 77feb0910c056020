/*
 * Guards one LiveFollower with one mutex so the log's thread, the pool's thread and the answering
 * threads can share it, with Latest rebuilding snapshots lazily.
 */
#include "usage/live/live_figures.h"

namespace usage {

void LiveFigures::Poll(int64_t now_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (follower_.Poll(now_ms)) {
            changed_ = true;
        }
    }
    ++polls_;
    last_poll_ms_ = now_ms;
}

void LiveFigures::SetPool(std::shared_ptr<const PoolState> pool) {
    std::lock_guard<std::mutex> lock(mutex_);
    pool_ = std::move(pool);
    changed_ = true;
}

std::shared_ptr<const LiveSnapshot> LiveFigures::Latest(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A snapshot older than refresh_ms, or dated after now because the clock went back, is remade
    // even when nothing changed.
    if (changed_ || !latest_ || now_ms - latest_->made_ms >= refresh_ms_ ||
        now_ms < latest_->made_ms) {
        auto snapshot = follower_.Snapshot(now_ms);
        snapshot->pool = pool_;
        latest_ = std::move(snapshot);
        changed_ = false;
    }
    return latest_;
}

}  // namespace usage
