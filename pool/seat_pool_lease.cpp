// The server's lease in the pool: joining with one, knowing how long it lives, and finding
// out, when it is lost, what it held.
#include <numeric>

#include "pool/seat_pool.h"

namespace pool {
namespace {

// etcd takes at most this many operations in one transaction by default; one of them is the
// fence.
constexpr size_t kOpsPerTxn = 99;
// A grant is answered only while the lease is known to live for at least this much longer:
// the reply still has to be sent, and the lease's clock is the cluster leader's, not ours.
constexpr std::chrono::milliseconds kAliveMargin{1000};
// Bound on finding out what a lost lease held.
constexpr std::chrono::milliseconds kLookBackWithin{2000};

}  // namespace

bool SeatPool::EnsureJoined(EtcdClient& client, Deadline deadline) {
    HandleLostLease(client);
    if (joined_) {
        return true;
    }
    if (fence_.lease() == 0 && !Grant(client)) {
        return false;
    }
    if (!Publish(client, deadline)) {
        return false;
    }
    joined_ = true;
    CheckSeatCounts(client);
    return true;
}

bool SeatPool::Grant(EtcdClient& client) {
    std::string answer;
    const uint64_t sent = reach_.Sending();
    const Clock::time_point asked = now_();
    if (client.Post("/v3/lease/grant", LeaseGrantBody(kLeaseSeconds), Repeat::kMay, answer) !=
        Posted::kAnswered) {
        reach_.Note(false, sent);
        return false;
    }
    reach_.Note(true, sent);  // a grant is a proposal the quorum keeps
    int64_t lease = 0;
    int64_t ttl = 0;
    std::string error;
    if (!ReadLeaseGrant(answer, lease, ttl, error) || !error.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lease_ = lease;
        lease_lost_ = false;
        alive_until_ = asked + std::chrono::seconds(ttl);
    }
    fence_.Start(lease);
    held_.clear();
    return true;
}

// This server's record and its models' seat counts, bound to its lease.
bool SeatPool::Publish(EtcdClient& client, Deadline deadline) {
    const int64_t lease = fence_.lease();
    std::vector<Txn::Op> ops;
    ops.push_back(Txn::Put(keys_.Record(lease), label_, lease));
    for (const SharedModel& model : models_) {
        ops.push_back(
            Txn::Put(keys_.SeatsOf(model.name, lease), std::to_string(model.seats), lease));
    }
    for (size_t begin = 0; begin < ops.size(); begin += kOpsPerTxn) {
        Txn txn;
        txn.ops.assign(
            ops.begin() + static_cast<std::ptrdiff_t>(begin),
            ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), begin + kOpsPerTxn)));
        TxnAnswer written;
        switch (Write(client, txn, Pending{}, deadline, written)) {
            case Wrote::kDone:
                break;
            case Wrote::kLeaseGone:
                MarkLeaseLost(lease);
                return false;
            case Wrote::kNotDone:
            case Wrote::kLeaseGoneMaybe:
            case Wrote::kNotSent:
            case Wrote::kUnresolved:
                return false;
        }
    }
    return true;
}

void SeatPool::MarkLeaseLost(int64_t lease) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lease != 0 && lease_ == lease) {
        lease_lost_ = true;
    }
}

bool SeatPool::LeaseKnownAlive(int64_t lease) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_ == lease && !lease_lost_ && now_() + kAliveMargin < alive_until_;
}

// A lease found gone: the seats held through it were freed for the other servers, which is
// told, and the server joins again with a new one.
void SeatPool::HandleLostLease(EtcdClient& client) {
    int64_t lost = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lease_lost_) {
            return;
        }
        lease_lost_ = false;
        lost = lease_;
        lease_ = 0;
    }
    const bool was_joined = joined_;
    const int64_t freed = was_joined ? FreedWithLease(client, lost) : 0;
    joined_ = false;
    fence_.Start(0);
    held_.clear();
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(),
                               [lost](const Owed& owed) { return owed.lease == lost; }),
                owed_.end());
    if (was_joined && report_) {
        report_("the seat pool " + setting_.name + " let this server's lease expire: the " +
                std::to_string(freed) +
                " seats held through it were freed for the other servers; it joins again with a "
                "new lease");
    }
}

// What the lease held when it went, from the cluster's history: the revision at which its
// keys went lies between the last write done under it (its record there) and now (gone).
// Other servers lower its holdings too (a give-back goes to the giver's holding anywhere), so
// this server's own count is only the answer when the history cannot be read.
int64_t SeatPool::FreedWithLease(EtcdClient& client, int64_t lease) {
    int64_t estimate = 0;
    for (const auto& held : held_) {
        estimate += std::max<int64_t>(0, held.second);
    }
    int64_t alive = fence_.revision();
    if (alive <= 0) {
        return estimate;
    }
    const std::string record = keys_.Record(lease);
    Txn now;
    now.ops.push_back(Txn::Range(record, ""));
    TxnAnswer state;
    if (!Read(client, now, state) || state.ranges.size() != 1 || !state.ranges[0].empty()) {
        return estimate;
    }
    int64_t gone = state.revision;
    const Deadline deadline = Clock::now() + kLookBackWithin;
    while (gone - alive > 1) {
        const int64_t middle = alive + (gone - alive) / 2;
        Txn at;
        at.ops.push_back(Txn::RangeAt(record, "", middle));
        if (Clock::now() >= deadline || !Read(client, at, state) || state.ranges.size() != 1) {
            return estimate;  // compacted away, or not answered in time
        }
        (state.ranges[0].empty() ? gone : alive) = middle;
    }
    Txn before;
    before.ops.push_back(Txn::RangeAt(keys_.AllHeld(), PrefixEnd(keys_.AllHeld()), alive));
    if (!Read(client, before, state) || state.ranges.size() != 1) {
        return estimate;
    }
    return HeldUnderLease(state.ranges[0], LeaseName(lease));
}

int64_t SeatPool::HeldUnderLease(const std::vector<KeyValue>& held,
                                 const std::string& lease_name) const {
    int64_t seats = 0;
    std::string model;
    std::string lease;
    std::string address;
    for (const KeyValue& kv : held) {
        if (SplitHeldKey(kv.key.substr(keys_.AllHeld().size()), model, lease, address) &&
            lease == lease_name) {
            seats += HoldingOf(kv.value);
        }
    }
    return seats;
}

}  // namespace pool
