#include "pool/seat_pool.h"

#include <algorithm>

#include "platform/host.h"
#include "pool/etcd_wire.h"
#include "pool/pool_keys.h"

namespace pool {
namespace {

// Bounds on one take or give-back: the transactions it may try while others change the
// model between its read and its write, and the time it may take to decide. A write whose
// answer did not come may take a little longer to be found out, within kFindOutWithin more.
constexpr int kAttempts = 8;
constexpr std::chrono::milliseconds kDecideWithin{2000};
constexpr std::chrono::milliseconds kFindOutWithin{1500};

bool LeaseNotFound(const std::string& error) {
    return error.find("lease not found") != std::string::npos;
}

}  // namespace

SeatPool::SeatPool(const PoolSetting& setting, Timing timing, Reporter report, Now now)
    : setting_(setting),
      timing_(timing),
      report_(std::move(report)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      keys_(setting.name),
      reach_(setting.name, report_),
      client_(setting.endpoints, timing),
      fence_(keys_) {}

SeatPool::~SeatPool() {
    Leave();
}

void SeatPool::Leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // After the take or give-back in progress, if any: its client has its answer, and what
    // it wrote goes with the lease. The keep-alive thread only tries this lock, so it can be
    // joined while holding it.
    std::lock_guard<std::mutex> writing(writing_);
    if (left_) {
        return;
    }
    left_ = true;
    if (keeper_.joinable()) {
        keeper_.join();
    }
    // A give-back this server owes the pool (one its client was told was granted, found not
    // done) may lower a holding under another server's lease, which this lease's end does not
    // free: it is settled first, within a decision's time.
    if (HasWork()) {
        Settle(client_, Clock::now() + kDecideWithin);
    }
    joined_ = false;
    int64_t lease = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lease = lease_;
        lease_ = 0;
    }
    if (lease != 0) {
        std::string answer;
        client_.Post("/v3/lease/revoke", LeaseBody(lease), Repeat::kMay, answer);
    }
}

void SeatPool::Open(const std::vector<SharedModel>& models, int port) {
    Join(models, platform::ComputerName() + ":" + std::to_string(port));
}

int SeatPool::Join(const std::vector<SharedModel>& models, const std::string& label) {
    std::lock_guard<std::mutex> writing(writing_);
    if (left_) {
        return -1;
    }
    if (!keeper_.joinable()) {
        models_ = models;
        label_ = label;
        keeper_ = std::thread([this] { KeepAlive(); });
    }
    return EnsureJoined(client_, Clock::now() + kDecideWithin) ? 0 : -1;
}

// A read of what the pool holds; false (and told, where no member decided) without one.
bool SeatPool::Read(EtcdClient& client, const Txn& txn, TxnAnswer& answer) {
    std::string body;
    const uint64_t sent = reach_.Sending();
    if (client.Post("/v3/kv/txn", TxnBody(txn), Repeat::kMay, body) != Posted::kAnswered) {
        reach_.Note(false, sent);
        return false;
    }
    // A member without its quorum still answers from its own copy: only a read that took
    // the quorum tells that takes can be decided again.
    const bool own_copy = std::all_of(txn.ops.begin(), txn.ops.end(),
                                      [](const Txn::Op& op) { return op.serializable; });
    if (!own_copy) {
        reach_.Note(true, sent);
    }
    return ReadTxnAnswer(body, answer) && answer.error.empty();
}

// Sends one write transaction of this server exactly once: it carries the fence, and an
// answer that does not come is found out before anything else is written.
SeatPool::Wrote SeatPool::Write(EtcdClient& client, Txn txn, Pending what, Deadline deadline,
                                TxnAnswer& answer) {
    what.number = fence_.Guard(txn);
    what.lease = fence_.lease();
    txn.otherwise.push_back(Txn::Range(keys_.Record(what.lease), ""));
    std::string body;
    const uint64_t sent = reach_.Sending();
    const Posted posted = client.Post("/v3/kv/txn", TxnBody(txn), Repeat::kNever, body);
    if (posted == Posted::kUnreachable) {
        reach_.Note(false, sent);
        return Wrote::kNotSent;
    }
    if (posted == Posted::kAnswered && ReadTxnAnswer(body, answer)) {
        reach_.Note(true, sent);
        if (!answer.error.empty()) {
            return LeaseNotFound(answer.error) ? Wrote::kLeaseGone : Wrote::kNotSent;
        }
        if (answer.succeeded) {
            fence_.Done(answer.revision);
            return Wrote::kDone;
        }
        const bool record_gone = !answer.ranges.empty() && answer.ranges.back().empty();
        return record_gone ? Wrote::kLeaseGone : Wrote::kNotDone;
    }
    answer = TxnAnswer();
    pending_ = what;
    const uint64_t asked = reach_.Sending();
    const WriteFence::Found found = fence_.Resolve(client, what.number, deadline + kFindOutWithin);
    reach_.Note(found != WriteFence::Found::kUnresolved, asked);
    switch (found) {
        case WriteFence::Found::kDone:
            pending_.reset();
            return Wrote::kDone;
        case WriteFence::Found::kNotDone:
            pending_.reset();
            return Wrote::kNotDone;
        case WriteFence::Found::kLeaseGone:
            pending_.reset();
            MarkLeaseLost(what.lease);
            return Wrote::kLeaseGoneMaybe;
        case WriteFence::Found::kUnresolved:
            break;
    }
    return Wrote::kUnresolved;
}

// Finds out the write left unresolved, then pays what this server owes the pool, as far as
// time allows. False while that write is still unresolved: nothing can be written before.
bool SeatPool::Settle(EtcdClient& client, Deadline deadline) {
    if (pending_) {
        const uint64_t asked = reach_.Sending();
        const WriteFence::Found found = fence_.Resolve(client, pending_->number, deadline);
        reach_.Note(found != WriteFence::Found::kUnresolved, asked);
        if (found == WriteFence::Found::kUnresolved) {
            return false;
        }
        const Pending pending = *pending_;
        pending_.reset();
        Conclude(client, pending, found);
    }
    while (!owed_.empty() && Clock::now() < deadline && EnsureJoined(client, deadline)) {
        if (owed_.empty()) {
            break;  // joining again dropped what went with the lost lease
        }
        const Owed owed = owed_.front();
        owed_.pop_front();
        if (owed.lease != 0 && owed.lease != fence_.lease()) {
            continue;  // its holding went with its lease
        }
        const Lowered lowered = Lower(client, owed.model, owed.address, owed.lease != 0, deadline);
        if (lowered == Lowered::kFailed) {
            owed_.push_front(owed);
            break;
        }
        if (lowered == Lowered::kUnresolved) {
            pending_->answered = true;  // found out later, and owed again if not done
            return false;
        }
    }
    return true;
}

// What a write found out after its client had its answer means for the pool.
void SeatPool::Conclude(EtcdClient& client, const Pending& pending, WriteFence::Found found) {
    if (found == WriteFence::Found::kLeaseGone) {
        MarkLeaseLost(pending.lease);
    }
    if (!pending.answered) {
        return;
    }
    switch (pending.kind) {
        case Pending::Kind::kJoin:
            break;
        case Pending::Kind::kTake:
            // Refused to its client, yet done: the seat goes back. Gone with the lease, it is.
            if (found == WriteFence::Found::kDone) {
                owed_.push_back({pending.model, pending.address, pending.lease});
            }
            break;
        case Pending::Kind::kGiveBack:
            // Granted to its client, yet not done: it is done again. With the lease gone its
            // fence is too, so the holding it lowered tells: unchanged, it was not done.
            if (found == WriteFence::Found::kNotDone ||
                (found == WriteFence::Found::kLeaseGone && Unchanged(client, pending.lowered))) {
                owed_.push_back(
                    {pending.model, pending.address, pending.own_only ? pending.lease : 0});
            }
            break;
    }
}

bool SeatPool::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool SeatPool::HasWork() const {
    return pending_.has_value() || !owed_.empty();
}

int SeatPool::Take(const std::string& model, const std::string& address,
                   const std::function<bool(int64_t)>& may) {
    if (reach_.Unreachable()) {
        return -1;  // the keep-alive thread tells when it can be reached again
    }
    std::lock_guard<std::mutex> writing(writing_);
    if (Stopping()) {
        return -1;  // a request that comes once the stop began is refused, as after it
    }
    const Deadline deadline = Clock::now() + kDecideWithin;
    if (!Settle(client_, deadline)) {
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts && Clock::now() < deadline; ++attempt) {
        if (!EnsureJoined(client_, deadline)) {
            return -1;
        }
        const int64_t lease = fence_.lease();
        const std::string held_prefix = keys_.Held(model);
        const std::string seats_prefix = keys_.Seats(model);
        const std::string mine_key = keys_.HeldOf(model, lease, address);
        Txn read;
        // A member's own view will do: the take below holds only if nothing changed since.
        read.ops.push_back(Txn::Range(held_prefix, PrefixEnd(held_prefix), true));
        read.ops.push_back(Txn::Range(seats_prefix, PrefixEnd(seats_prefix), true));
        TxnAnswer state;
        if (!Read(client_, read, state) || state.ranges.size() != 2) {
            return -1;
        }
        int64_t held = 0;
        const KeyValue* mine = nullptr;
        for (const KeyValue& kv : state.ranges[0]) {
            held += HoldingOf(kv.value);
            if (kv.key == mine_key) {
                mine = &kv;
            }
        }
        int64_t seats = INT64_MAX;
        for (const KeyValue& kv : state.ranges[1]) {
            seats = std::min(seats, SeatsOf(kv.value));
        }
        if (state.ranges[1].empty()) {
            return -1;  // no server counts seats of it
        }
        NoteCounts(model, seats, held);
        if (held >= seats || (may && !may(seats - held))) {
            return -1;
        }
        // Granted only if nobody took, gave back, joined or left for this model meanwhile,
        // and only while this server's lease lasts: its record goes with it. A range's
        // revisions do not show a key deleted from it, so the holding written here is held
        // to the very version read (or to being absent still).
        Txn take;
        take.compares.push_back({held_prefix, PrefixEnd(held_prefix), Txn::Compare::Test::kModLess,
                                 state.revision + 1});
        take.compares.push_back({seats_prefix, PrefixEnd(seats_prefix),
                                 Txn::Compare::Test::kModLess, state.revision + 1});
        take.compares.push_back({keys_.Record(lease), "", Txn::Compare::Test::kExists, 0});
        if (mine != nullptr) {
            take.compares.push_back(
                {mine_key, "", Txn::Compare::Test::kModEqual, mine->mod_revision});
        } else {
            take.compares.push_back({mine_key, "", Txn::Compare::Test::kAbsent, 0});
        }
        const int64_t count = mine != nullptr ? HoldingOf(mine->value) : 0;
        take.ops.push_back(Txn::Put(mine_key, std::to_string(count + 1), lease));
        Pending what;
        what.kind = Pending::Kind::kTake;
        what.model = model;
        what.address = address;
        TxnAnswer taken;
        switch (Write(client_, take, what, deadline, taken)) {
            case Wrote::kDone:
                break;
            case Wrote::kNotDone:
                continue;
            case Wrote::kLeaseGone:
                MarkLeaseLost(lease);
                continue;
            case Wrote::kLeaseGoneMaybe:
                continue;  // whatever it did went with the lease
            case Wrote::kNotSent:
                return -1;
            case Wrote::kUnresolved:
                pending_->answered = true;  // refused now; undone if it turns out done
                return -1;
        }
        ++held_[model];
        // The seat is granted only while the lease that holds it is known to live: past
        // that, the pool may have freed it and handed it to another.
        if (!LeaseKnownAlive(lease)) {
            Undo(model, address, lease);
            return -1;
        }
        return 1;
    }
    return -1;
}

int SeatPool::GiveBack(const std::string& model, const std::string& address) {
    if (reach_.Unreachable()) {
        return -1;
    }
    std::lock_guard<std::mutex> writing(writing_);
    if (Stopping()) {
        return -1;  // a request that comes once the stop began is refused, as after it
    }
    const Deadline deadline = Clock::now() + kDecideWithin;
    if (!Settle(client_, deadline)) {
        return -1;
    }
    switch (Lower(client_, model, address, false, deadline)) {
        case Lowered::kDone:
            return 1;
        case Lowered::kUnresolved:
            // Granted: the seat is no longer the client's either way. Should the write turn
            // out not done, it is done again (Conclude); until then the pool counts one seat
            // more than its clients hold, never one less.
            pending_->answered = true;
            return 1;
        case Lowered::kNoneHeld:
        case Lowered::kFailed:
            break;
    }
    return -1;
}

// Lowers what `address` holds of `model` by one: through this server's lease first, else
// (unless `own_only`) through any other lease it holds some under.
SeatPool::Lowered SeatPool::Lower(EtcdClient& client, const std::string& model,
                                  const std::string& address, bool own_only, Deadline deadline) {
    for (int attempt = 0; attempt < kAttempts && Clock::now() < deadline; ++attempt) {
        if (!EnsureJoined(client, deadline)) {
            return Lowered::kFailed;
        }
        const std::string held_prefix = keys_.Held(model);
        const std::string own_key = keys_.HeldOf(model, fence_.lease(), address);
        Txn read;
        read.ops.push_back(Txn::Range(held_prefix, PrefixEnd(held_prefix)));
        TxnAnswer state;
        if (!Read(client, read, state) || state.ranges.size() != 1) {
            return Lowered::kFailed;
        }
        const KeyValue* from = nullptr;
        std::string name;
        std::string lease;
        std::string holder;
        for (const KeyValue& kv : state.ranges[0]) {
            const int64_t count = HoldingOf(kv.value);
            const bool its =
                kv.key == own_key ||
                (!own_only &&
                 SplitHeldKey(kv.key.substr(keys_.AllHeld().size()), name, lease, holder) &&
                 holder == address);
            if (its && count > 0 && count < INT32_MAX && (from == nullptr || kv.key == own_key)) {
                from = &kv;
            }
        }
        if (from == nullptr) {
            return Lowered::kNoneHeld;
        }
        const int64_t left = HoldingOf(from->value) - 1;
        Txn give;
        give.compares.push_back({from->key, "", Txn::Compare::Test::kModEqual, from->mod_revision});
        if (left > 0) {
            give.ops.push_back(Txn::Put(from->key, std::to_string(left), from->lease));
        } else {
            give.ops.push_back(Txn::Delete(from->key));
        }
        Pending what;
        what.kind = Pending::Kind::kGiveBack;
        what.model = model;
        what.address = address;
        what.lowered = *from;
        what.own_only = own_only;
        const bool own = from->key == own_key;
        TxnAnswer given;
        switch (Write(client, give, what, deadline, given)) {
            case Wrote::kDone:
                if (own) {
                    --held_[model];
                }
                return Lowered::kDone;
            case Wrote::kNotDone:
                continue;
            case Wrote::kLeaseGone:
                MarkLeaseLost(fence_.lease());
                continue;
            case Wrote::kLeaseGoneMaybe:
                // Done, or never to be done: the holding it lowered tells which.
                if (!own && Unchanged(client, what.lowered)) {
                    continue;
                }
                return Lowered::kDone;
            case Wrote::kNotSent:
                return Lowered::kFailed;
            case Wrote::kUnresolved:
                return Lowered::kUnresolved;
        }
    }
    return Lowered::kFailed;
}

// True when the holding is still at the version read: no write lowered it since.
bool SeatPool::Unchanged(EtcdClient& client, const KeyValue& kv) {
    Txn read;
    read.ops.push_back(Txn::Range(kv.key, ""));
    TxnAnswer state;
    return Read(client, read, state) && state.ranges.size() == 1 && state.ranges[0].size() == 1 &&
           state.ranges[0][0].mod_revision == kv.mod_revision;
}

// A take granted in etcd but refused to its client: the seat goes back now, or is owed.
void SeatPool::Undo(const std::string& model, const std::string& address, int64_t lease) {
    const Lowered lowered = Lower(client_, model, address, true, Clock::now() + kDecideWithin);
    if (lowered == Lowered::kFailed) {
        owed_.push_back({model, address, lease});
    } else if (lowered == Lowered::kUnresolved) {
        pending_->answered = true;
    }
}

}  // namespace pool
