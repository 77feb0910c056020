/*
 * Reads the seat pool once per Poll and publishes each result as a new immutable PoolState behind
 * a mutex, so a pointer from State() is never changed by later polls; each read's servers are
 * compared with the previous ones to count servers that left while holding seats.
 */
#include "usage/live/pool_watch.h"

#include <set>

namespace usage {

PoolWatch::PoolWatch(const pool::PoolSetting& setting) : reader_(setting, pool::Timing{}) {
    auto first = std::make_shared<PoolState>();
    first->name = setting.name;
    state_ = std::move(first);
}

void PoolWatch::Poll(int64_t now_ms) {
    pool::PoolFigures figures;
    const bool read = reader_.Read(figures) == pool::PoolRead::kRead;
    // Copied from the current state outside the lock, so a slow read never blocks State(), and the
    // counts and last good figures carry over when a read fails.
    auto next = std::make_shared<PoolState>(*State());
    next->reachable = read;
    if (read) {
        std::set<std::string> alive;
        for (const pool::PoolServerFigures& server : figures.servers) {
            alive.insert(server.lease);
        }
        // Only what this exporter saw: a server that came and went between two reads is
        // not counted.
        for (const pool::PoolServerFigures& server : next->figures.servers) {
            // For example, if the last read showed lease L holding 3 seats and this read has no L,
            // the servers count rises by 1 and the freed seats by 3.
            if (server.held > 0 && alive.count(server.lease) == 0) {
                ++next->servers_left_holding;
                next->seats_freed_by_leaving += server.held;
            }
        }
        next->figures = std::move(figures);
        next->read_ms = now_ms;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(next);
}

std::shared_ptr<const PoolState> PoolWatch::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

}  // namespace usage
