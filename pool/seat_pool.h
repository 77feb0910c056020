// One pool of seats shared by several servers through an etcd cluster. Each server joins
// with a lease of a few seconds that it keeps alive; what each client address holds of each
// model through it is a key bound to that lease, so that a server that dies or is cut off for
// longer than the lease frees its seats by itself. A take is granted only by a transaction
// that holds if no holding and no seat count of the model changed since they were read, so
// that no moment ever sees more seats of a model held than the pool has; a give-back lowers
// what its own address holds, wherever it was granted (docs/pool.md).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pool/etcd_client.h"
#include "pool/etcd_wire.h"
#include "pool/pool_keys.h"
#include "pool/pool_reach.h"
#include "pool/pool_setting.h"
#include "pool/write_fence.h"
#include "server/shared_seats.h"

namespace pool {

constexpr int64_t kLeaseSeconds = 5;

using Clock = std::chrono::steady_clock;
// The clock the lease's time is kept by; tests give one of their own to let that time pass.
using Now = std::function<Clock::time_point()>;

class SeatPool : public SharedSeats {
  public:
    SeatPool(const PoolSetting& setting, Timing timing, Reporter report, Now now = {});
    // Leaves the pool, if not left already.
    ~SeatPool() override;
    SeatPool(const SeatPool&) = delete;
    SeatPool& operator=(const SeatPool&) = delete;

    // Joins the pool with this server's table and starts keeping its lease alive; called
    // once. `label` names this server to the pool's readers (computer and port). -1 when the
    // pool cannot be reached; each take or give-back then tries again first.
    int Join(const std::vector<SharedModel>& models, const std::string& label);
    // Join, labelled with this computer's name and the port.
    void Open(const std::vector<SharedModel>& models, int port) override;

    // 1 when a seat of `model` was taken for `address`; -1 when the pool refused it (or `may`
    // did), could not be reached, or was changed by others too often to decide within a
    // bounded time. Called by one thread.
    int Take(const std::string& model, const std::string& address,
             const std::function<bool(int64_t free_seats)>& may = {}) override;
    // 1 when a seat of `model` that `address` holds was given back, -1 when the address holds
    // none anywhere in the pool or it could not be given back.
    int GiveBack(const std::string& model, const std::string& address) override;

    // Stops keeping the lease alive and gives it up, which frees this server's seats at
    // once, after the take or give-back in progress. Every take and give-back after it is
    // refused and nothing joins again: called when the server stops. Any thread; waits a
    // bounded time (one decision and one request to the cluster).
    void Leave();

    // The keys of this pool: every key of it begins with Prefix().
    const std::string& Prefix() const { return keys_.Prefix(); }

  private:
    // A write sent whose outcome is not known yet, and what it means either way.
    struct Pending {
        enum class Kind { kJoin, kTake, kGiveBack } kind = Kind::kJoin;
        uint64_t number = 0;  // what it put in the fence key
        std::string model;
        std::string address;
        int64_t lease = 0;
        KeyValue lowered;       // kGiveBack: the holding as read before it was lowered
        bool own_only = false;  // kGiveBack: an undone take's, of this lease's holding only
        bool answered = false;  // its client was told: a take refused, a give-back granted
    };
    // A give-back this server still owes the pool: a take found done after its client was
    // told it was refused (only this lease's own holding, `lease`), or a give-back its
    // client was told was granted that turned out not done (any holding of the address).
    struct Owed {
        std::string model;
        std::string address;
        int64_t lease = 0;  // 0: any holding of the address
    };
    enum class Wrote { kDone, kNotDone, kLeaseGone, kLeaseGoneMaybe, kNotSent, kUnresolved };
    enum class Lowered { kDone, kNoneHeld, kFailed, kUnresolved };
    using Deadline = Clock::time_point;

    // The writer's steps, with `writing_` held.
    bool EnsureJoined(EtcdClient& client, Deadline deadline);
    bool Grant(EtcdClient& client);
    bool Publish(EtcdClient& client, Deadline deadline);
    void CheckSeatCounts(EtcdClient& client);
    void HandleLostLease(EtcdClient& client);
    int64_t FreedWithLease(EtcdClient& client, int64_t lease);
    // The seats of every model held through the lease LEASE_NAME (as a key writes it), from
    // the held/ keys in `held`.
    int64_t HeldUnderLease(const std::vector<KeyValue>& held, const std::string& lease_name) const;
    bool Settle(EtcdClient& client, Deadline deadline);
    void Conclude(EtcdClient& client, const Pending& pending, WriteFence::Found found);
    bool Read(EtcdClient& client, const Txn& txn, TxnAnswer& answer);
    Wrote Write(EtcdClient& client, Txn txn, Pending what, Deadline deadline, TxnAnswer& answer);
    Lowered Lower(EtcdClient& client, const std::string& model, const std::string& address,
                  bool own_only, Deadline deadline);
    bool Unchanged(EtcdClient& client, const KeyValue& kv);
    void Undo(const std::string& model, const std::string& address, int64_t lease);
    bool HasWork() const;
    bool Stopping();

    // Shared with the keep-alive thread.
    void MarkLeaseLost(int64_t lease);
    bool LeaseKnownAlive(int64_t lease);
    void NoteCounts(const std::string& model, int64_t seats, int64_t held);

    // The keep-alive thread's.
    void KeepAlive();
    void Renew(EtcdClient& client);
    void Probe(EtcdClient& client);
    void Look(EtcdClient& client);
    void SettleAside(EtcdClient& client);

    const PoolSetting setting_;
    const Timing timing_;
    const Reporter report_;
    const Now now_;
    const PoolKeys keys_;
    PoolReach reach_;
    EtcdClient client_;  // the request thread's

    // Set by Join, before the keep-alive thread starts; read only after.
    std::vector<SharedModel> models_;
    std::string label_;

    // The writer's: whichever thread holds `writing_`.
    std::mutex writing_;
    WriteFence fence_;
    bool joined_ = false;
    std::optional<Pending> pending_;
    std::deque<Owed> owed_;
    std::map<std::string, int64_t> held_;  // through this lease, as far as this server knows
    bool left_ = false;                    // nothing is written any more; `keeper_` is joined

    // Shared with the keep-alive thread, under `mutex_`.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int64_t lease_ = 0;        // 0: none
    bool lease_lost_ = false;  // found gone; the writer reports it and joins again
    Clock::time_point alive_until_{};
    std::map<std::string, bool> over_;  // models told to be held beyond the pool's count
    std::thread keeper_;                // started and joined with `writing_` held
};

}  // namespace pool
