#include "pool/pool_reach.h"

namespace pool {

PoolReach::PoolReach(std::string pool_name, Reporter report)
    : name_(std::move(pool_name)), report_(std::move(report)) {}

uint64_t PoolReach::Sending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++sends_;
}

void PoolReach::Note(bool reached, uint64_t sent) {
    // Two changes found at once are told in the order they were found: the last event is
    // always the last change found.
    std::lock_guard<std::mutex> telling(telling_);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sent < reach_from_) {
            return;
        }
        reach_from_ = sent;
        changed = reachable_ != reached;
        reachable_ = reached;
    }
    if (changed && report_) {
        report_(reached ? "the seat pool " + name_ + " can be reached again"
                        : "the seat pool " + name_ +
                              " cannot be reached: no etcd member answered in time; takes and "
                              "give-backs are refused until it can");
    }
}

bool PoolReach::Unreachable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !reachable_;
}

}  // namespace pool
