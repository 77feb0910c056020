// The seat pool as `serve` shows it, read from etcd on a thread of its own: a pool that cannot
// be reached takes up to 1.5 s to say so, which must not hold up the log's follower. Between
// two reads it also sees servers leave the pool while they held seats (their lease expired,
// or they stopped holding some), which the pool itself forgets at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pool/pool_reader.h"

namespace usage {

struct PoolState {
    std::string name;
    bool reachable = false;     // the last read succeeded
    pool::PoolFigures figures;  // of the last read that succeeded
    int64_t read_ms = -1;       // when that was, wall clock; -1 never
    int64_t servers_left_holding = 0;
    int64_t seats_freed_by_leaving = 0;
};

class PoolWatch {
  public:
    explicit PoolWatch(const pool::PoolSetting& setting);

    // One read; what it found becomes the state.
    void Poll(int64_t now_ms);
    std::shared_ptr<const PoolState> State() const;

  private:
    pool::PoolReader reader_;
    mutable std::mutex mutex_;
    std::shared_ptr<const PoolState> state_;
};

}  // namespace usage
