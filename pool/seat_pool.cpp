#include "pool/seat_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/text.h"
#include "platform/host.h"
#include "pool/etcd_wire.h"
#include "pool/pool_keys.h"

namespace pool {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on one take or give-back: the transactions it may try while others change the
// model between its read and its write, and the time it may take in all.
constexpr int kAttempts = 8;
constexpr std::chrono::milliseconds kDecideWithin{2000};
// etcd takes at most this many operations in one transaction by default.
constexpr size_t kOpsPerTxn = 100;

// True when any one member may answer the transaction from what it has: it only reads, and
// each of its reads may be served that way.
bool AnswerableAlone(const Txn& txn) {
    auto alone = [](const Txn::Op& op) {
        return op.kind == Txn::Op::Kind::kRange && op.serializable;
    };
    return std::all_of(txn.ops.begin(), txn.ops.end(), alone) &&
           std::all_of(txn.otherwise.begin(), txn.otherwise.end(), alone);
}

}  // namespace

SeatPool::SeatPool(const PoolSetting& setting, Timing timing, Reporter report)
    : setting_(setting),
      timing_(timing),
      report_(std::move(report)),
      prefix_(PoolPrefix(setting.name)),
      client_(setting.endpoints, timing) {}

SeatPool::~SeatPool() {
    int64_t lease = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        lease = lease_;
    }
    wake_.notify_all();
    if (keeper_.joinable()) {
        keeper_.join();
    }
    if (lease != 0) {
        std::string answer;
        client_.Post("/v3/lease/revoke", LeaseBody(lease), answer);
    }
}

void SeatPool::Open(const std::vector<SharedModel>& models, int port) {
    Join(models, platform::ComputerName() + ":" + std::to_string(port));
}

int SeatPool::Join(const std::vector<SharedModel>& models, const std::string& label) {
    models_ = models;
    label_ = label;
    if (!keeper_.joinable()) {
        keeper_ = std::thread([this] { KeepAlive(); });
    }
    return EnsureJoined() ? 0 : -1;
}

std::string SeatPool::HeldPrefix(const std::string& model) const {
    return prefix_ + "held/" + Hex(model) + "/";
}

std::string SeatPool::SeatsPrefix(const std::string& model) const {
    return prefix_ + "seats/" + Hex(model) + "/";
}

// Numbers each request to etcd, so that its outcome can be told from an older one's.
uint64_t SeatPool::Sending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++sends_;
}

// The two threads' requests overlap: a keep-alive that timed out while the cluster came back
// must not undo what a later take already found, or each change would be told twice.
void SeatPool::NoteReach(bool reached, uint64_t sent) {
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
        report_(reached ? "the seat pool " + setting_.name + " can be reached again"
                        : "the seat pool " + setting_.name +
                              " cannot be reached: no etcd member answered in time; takes and "
                              "give-backs are refused until it can");
    }
}

bool SeatPool::LeaseWasLost() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lease_lost_) {
            return false;
        }
        lease_lost_ = false;
        lease_ = 0;
    }
    int64_t lost = 0;
    for (const auto& held : held_) {
        lost += held.second;
    }
    held_.clear();
    joined_ = false;
    if (report_) {
        report_("the seat pool " + setting_.name + " let this server's lease expire: the " +
                std::to_string(lost) +
                " seats held through it were freed for the other servers; it joins again with a "
                "new lease");
    }
    return true;
}

bool SeatPool::EnsureJoined() {
    LeaseWasLost();
    if (joined_) {
        return true;
    }
    std::string answer;
    const uint64_t sent = Sending();
    if (client_.Post("/v3/lease/grant", LeaseGrantBody(kLeaseSeconds), answer) !=
        Posted::kAnswered) {
        NoteReach(false, sent);
        return false;
    }
    NoteReach(true, sent);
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
    }
    if (!Publish()) {
        return false;
    }
    joined_ = true;
    CheckSeatCounts();
    return true;
}

int64_t SeatPool::Lease() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_;
}

// False when no member answered in time (which is told) or the answer is not etcd's decision.
bool SeatPool::Send(const Txn& txn, TxnAnswer& answer) {
    std::string body;
    const uint64_t sent = Sending();
    if (client_.Post("/v3/kv/txn", TxnBody(txn), body) != Posted::kAnswered) {
        NoteReach(false, sent);
        return false;
    }
    // A member without its quorum still answers from its own copy, so only an answer that
    // took the quorum tells that takes can be decided again.
    if (!AnswerableAlone(txn)) {
        NoteReach(true, sent);
    }
    return ReadTxnAnswer(body, answer) && answer.error.empty();
}

// This server's record and its models' seat counts, bound to its lease.
bool SeatPool::Publish() {
    const int64_t lease = Lease();
    const std::string me = LeaseName(lease);
    std::vector<Txn::Op> ops;
    ops.push_back(Txn::Put(prefix_ + "servers/" + me, label_, lease));
    for (const SharedModel& model : models_) {
        ops.push_back(Txn::Put(SeatsPrefix(model.name) + me, std::to_string(model.seats), lease));
    }
    for (size_t begin = 0; begin < ops.size(); begin += kOpsPerTxn) {
        Txn txn;
        txn.ops.assign(
            ops.begin() + static_cast<std::ptrdiff_t>(begin),
            ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), begin + kOpsPerTxn)));
        TxnAnswer written;
        if (!Send(txn, written) || !written.succeeded) {
            return false;
        }
    }
    return true;
}

// The pool counts the smallest of its servers' counts of a model; a server whose file
// says otherwise says so once, when it joins.
void SeatPool::CheckSeatCounts() {
    Txn txn;
    txn.ops.push_back(Txn::Range(prefix_ + "seats/", PrefixEnd(prefix_ + "seats/")));
    TxnAnswer read;
    if (!Send(txn, read) || read.ranges.size() != 1) {
        return;
    }
    std::string differ;
    int differing = 0;
    for (const SharedModel& model : models_) {
        const std::string prefix = SeatsPrefix(model.name);
        const int64_t mine = static_cast<int32_t>(model.seats);
        int64_t smallest = mine;
        bool same = true;
        for (const KeyValue& kv : read.ranges[0]) {
            if (kv.key.compare(0, prefix.size(), prefix) == 0) {
                smallest = std::min(smallest, SeatsOf(kv.value));
                same = same && SeatsOf(kv.value) == mine;
            }
        }
        if (!same && ++differing <= 10) {
            differ += (differing > 1 ? "; " : "") + model.name + ": " + std::to_string(mine) +
                      " here, " + std::to_string(smallest) + " in the pool";
        }
    }
    if (differing > 0 && report_) {
        report_("this server's model file and other servers of the seat pool " + setting_.name +
                " count the seats of " + std::to_string(differing) +
                " models differently, and the pool counts the smallest: " + differ +
                (differing > 10 ? "; ..." : ""));
    }
}

int SeatPool::Take(const std::string& model, const std::function<bool(int64_t)>& may) {
    const Clock::time_point deadline = Clock::now() + kDecideWithin;
    for (int attempt = 0; attempt < kAttempts && Clock::now() < deadline; ++attempt) {
        if (!EnsureJoined()) {
            return -1;
        }
        const int64_t lease = Lease();
        const std::string held_prefix = HeldPrefix(model);
        const std::string seats_prefix = SeatsPrefix(model);
        const std::string mine_key = held_prefix + LeaseName(lease);
        Txn read;
        // A member's own view will do: the take below holds only if nothing changed since.
        read.ops.push_back(Txn::Range(held_prefix, PrefixEnd(held_prefix), true));
        read.ops.push_back(Txn::Range(seats_prefix, PrefixEnd(seats_prefix), true));
        TxnAnswer state;
        if (!Send(read, state) || state.ranges.size() != 2) {
            return -1;
        }
        int64_t held = 0;
        int64_t mine = 0;
        for (const KeyValue& kv : state.ranges[0]) {
            held += HoldingOf(kv.value);
            if (kv.key == mine_key) {
                mine = HoldingOf(kv.value);
            }
        }
        int64_t seats = INT64_MAX;
        for (const KeyValue& kv : state.ranges[1]) {
            seats = std::min(seats, SeatsOf(kv.value));
        }
        if (state.ranges[1].empty() || held >= seats || (may && !may(seats - held))) {
            return -1;
        }
        // Granted only if nobody took, gave back, joined or left for this model meanwhile,
        // and only while this server's lease lasts: its record goes with it.
        const std::string record = prefix_ + "servers/" + LeaseName(lease);
        Txn take;
        take.compares.push_back({held_prefix, PrefixEnd(held_prefix), Txn::Compare::Test::kModLess,
                                 state.revision + 1});
        take.compares.push_back({seats_prefix, PrefixEnd(seats_prefix),
                                 Txn::Compare::Test::kModLess, state.revision + 1});
        take.compares.push_back({record, "", Txn::Compare::Test::kExists, 0});
        take.ops.push_back(Txn::Put(mine_key, std::to_string(mine + 1), lease));
        take.otherwise.push_back(Txn::Range(record, ""));
        // Without an answer it may have been granted: the seat is then held until the lease
        // ends.
        TxnAnswer taken;
        if (!Send(take, taken)) {
            return -1;
        }
        if (taken.succeeded) {
            held_[model] = mine + 1;
            return 1;
        }
        if (taken.ranges.size() == 1 && taken.ranges[0].empty()) {
            // The lease is gone (paused or cut off for longer than it): the server joins
            // again with a new one and decides from what the pool holds now.
            std::lock_guard<std::mutex> lock(mutex_);
            lease_lost_ = true;
        }
    }
    return -1;
}

int SeatPool::GiveBack(const std::string& model) {
    const Clock::time_point deadline = Clock::now() + kDecideWithin;
    for (int attempt = 0; attempt < kAttempts && Clock::now() < deadline; ++attempt) {
        if (!EnsureJoined()) {
            return -1;
        }
        const std::string held_prefix = HeldPrefix(model);
        const std::string mine_key = held_prefix + LeaseName(Lease());
        Txn read;
        read.ops.push_back(Txn::Range(held_prefix, PrefixEnd(held_prefix)));
        TxnAnswer state;
        if (!Send(read, state) || state.ranges.size() != 1) {
            return -1;
        }
        // Give-backs are anonymous: this server's own holding first, else another live
        // server's (a client whose server died gives its seat back through another).
        const KeyValue* from = nullptr;
        for (const KeyValue& kv : state.ranges[0]) {
            const int64_t count = HoldingOf(kv.value);
            if (count > 0 && count < INT32_MAX && (from == nullptr || kv.key == mine_key)) {
                from = &kv;
            }
        }
        if (from == nullptr) {
            return -1;
        }
        const int64_t left = HoldingOf(from->value) - 1;
        Txn give;
        give.compares.push_back({from->key, "", Txn::Compare::Test::kModEqual, from->mod_revision});
        if (left > 0) {
            give.ops.push_back(Txn::Put(from->key, std::to_string(left), from->lease));
        } else {
            give.ops.push_back(Txn::Delete(from->key));
        }
        TxnAnswer given;
        if (!Send(give, given)) {
            return -1;
        }
        if (given.succeeded) {
            if (from->key == mine_key) {
                held_[model] = left;
            }
            return 1;
        }
    }
    return -1;
}

int64_t SeatPool::Held(const std::string& model) const {
    const auto found = held_.find(model);
    return found == held_.end() ? 0 : found->second;
}

// Renews the lease three times in each of its lives, on a client of its own, so that a
// slow take never holds it up; a lease found gone is the request thread's to replace.
void SeatPool::KeepAlive() {
    EtcdClient client(setting_.endpoints, timing_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(kLeaseSeconds * 1000 / 3));
        if (stopping_ || lease_ == 0 || lease_lost_) {
            continue;
        }
        const int64_t lease = lease_;
        const uint64_t sent = ++sends_;
        lock.unlock();
        std::string answer;
        const Posted posted = client.Post("/v3/lease/keepalive", LeaseBody(lease), answer);
        int64_t ttl = 0;
        const bool read = posted == Posted::kAnswered && ReadKeepAlive(answer, ttl);
        // Only a failure tells: a leader renews a lease without its quorum, so an answer here
        // does not mean that takes can be decided.
        if (posted != Posted::kAnswered) {
            NoteReach(false, sent);
        }
        lock.lock();
        if (read && ttl == 0 && lease_ == lease) {
            lease_lost_ = true;
        }
    }
}

}  // namespace pool
