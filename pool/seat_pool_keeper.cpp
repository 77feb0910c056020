// The pool's keep-alive thread: it renews the server's lease on an HTTP client of its own,
// so that a slow take never holds that up; while the cluster is known not to decide it
// probes it with a read that needs the quorum, which tells when requests may go out again;
// it finds out what the request thread left unresolved when nothing else is due; and it
// looks at the pool's counts now and then.
#include "pool/seat_pool.h"

namespace pool {
namespace {

constexpr std::chrono::milliseconds kTick{250};  // also the time between two probes
constexpr std::chrono::milliseconds kRenewEvery{kLeaseSeconds * 1000 / 3};
constexpr std::chrono::milliseconds kLookEvery{5000};
// Unresolved work is taken up right after a renewal, and for this long at most, so that the
// next renewal is never late by more than one request's time.
constexpr std::chrono::milliseconds kSettleWithin{500};

}  // namespace

void SeatPool::KeepAlive() {
    EtcdClient client(setting_.endpoints, timing_);
    Clock::time_point next_renewal = Clock::now() + kRenewEvery;
    Clock::time_point next_look = Clock::now() + kLookEvery;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kTick);
        if (stopping_) {
            break;
        }
        lock.unlock();
        const Clock::time_point now = Clock::now();
        if (now >= next_renewal) {
            next_renewal = now + kRenewEvery;
            Renew(client);
            if (!reach_.Unreachable()) {
                SettleAside(client);
            }
        } else if (reach_.Unreachable()) {
            Probe(client);
        }
        if (now >= next_look && !reach_.Unreachable()) {
            next_look = now + kLookEvery;
            Look(client);
        }
        lock.lock();
    }
}

// Only a failure tells of the reach: a leader renews a lease without its quorum, so an answer
// here does not mean that takes can be decided. An answer does tell how long the lease lives
// at least: from when it was asked, the time to live it gives.
void SeatPool::Renew(EtcdClient& client) {
    int64_t lease = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lease_ == 0 || lease_lost_) {
            return;
        }
        lease = lease_;
    }
    const uint64_t sent = reach_.Sending();
    const Clock::time_point asked = now_();
    std::string answer;
    if (client.Post("/v3/lease/keepalive", LeaseBody(lease), Repeat::kMay, answer) !=
        Posted::kAnswered) {
        reach_.Note(false, sent);
        return;
    }
    int64_t ttl = 0;
    if (!ReadKeepAlive(answer, ttl)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (lease_ != lease) {
        return;
    }
    if (ttl == 0) {
        lease_lost_ = true;
    } else {
        alive_until_ = std::max(alive_until_, asked + std::chrono::seconds(ttl));
    }
}

// A read that only the quorum answers: it tells that the pool can be reached again.
void SeatPool::Probe(EtcdClient& client) {
    Txn read;
    read.ops.push_back(Txn::Range(keys_.Servers(), ""));
    TxnAnswer answer;
    Read(client, read, answer);
}

// A write left unresolved, a give-back owed or a lease lost, taken up while the request
// thread is not writing.
void SeatPool::SettleAside(EtcdClient& client) {
    std::unique_lock<std::mutex> writing(writing_, std::try_to_lock);
    if (!writing) {
        return;
    }
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost = lease_lost_;
    }
    if (!lost && !HasWork()) {
        return;
    }
    const Deadline deadline = Clock::now() + kSettleWithin;
    if (Settle(client, deadline) && lost) {
        EnsureJoined(client, deadline);
    }
}

}  // namespace pool
