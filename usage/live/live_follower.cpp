/*
 * Keeps a running NowSummary, log position and recent-refusal window that Poll advances. Snapshot
 * copies them into a fresh LiveSnapshot that is not changed afterwards.
 */
#include "usage/live/live_follower.h"

namespace usage {

const std::vector<ClientUsage>& LiveSnapshot::Holders() const {
    // Keeps only clients with some seat count above zero. call_once makes concurrent first readers
    // wait for the single build.
    std::call_once(holders_once_, [this] {
        for (ClientUsage& client : now.replay.Clients()) {
            for (const HeldSeats& seats : client.held) {
                if (seats.seats > 0) {
                    holders_.push_back(std::move(client));
                    break;
                }
            }
        }
    });
    return holders_;
}

bool LiveFollower::Poll(int64_t now_ms) {
    const int runs_before = position_.runs;
    const uint64_t read_before = position_.read_to;
    const int64_t replaced_before = summary_.log_replaced_ms;
    const Status status = FollowLog(sources_.log_path, now_ms, summary_, position_);
    const bool new_run = position_.runs != runs_before;
    // The first poll starts the refusal window from whatever models the log already showed; after
    // that, only a new run restarts it.
    if (!joined_) {
        joined_ = true;
        recent_.Join(now_ms, summary_.replay.models());
    } else if (new_run) {
        recent_.NewRun(now_ms);
    }
    recent_.Mark(now_ms, summary_.replay.models());
    // A change in the status code also counts, so a served error appears or clears.
    const bool changed = new_run || position_.read_to != read_before ||
                         summary_.log_replaced_ms != replaced_before ||
                         status.code != log_status_.code;
    log_status_ = status;
    return changed;
}

std::shared_ptr<LiveSnapshot> LiveFollower::Snapshot(int64_t now_ms) const {
    auto snapshot = std::make_shared<LiveSnapshot>();
    snapshot->now = summary_;
    snapshot->log_readable = log_status_.ok() && summary_.log_found;
    snapshot->status = CompleteNow(sources_, snapshot->now);
    // A log error outranks the status from completing the summary.
    if (!log_status_.ok()) {
        snapshot->status = log_status_;
    }
    if (snapshot->now.block_found) {
        snapshot->run_started_s = BlockTimeToEpoch(snapshot->now.block.time_text);
    }
    snapshot->recent = recent_.Since(now_ms, snapshot->now.replay.models());
    snapshot->made_ms = now_ms;
    snapshot->log_bytes_read = position_.read_to;
    return snapshot;
}

}  // namespace usage
