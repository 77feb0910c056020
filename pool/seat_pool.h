// One pool of seats shared by several servers through an etcd cluster. Each server joins
// with a lease of a few seconds that it keeps alive; what it holds of each model is a key
// bound to that lease, so that a server that dies or is cut off for longer than the lease
// frees its seats by itself. A take is granted only by a transaction that holds if no
// holding and no seat count of the model changed since they were read, so that no moment
// ever sees more seats of a model held than the pool has (docs/pool.md).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pool/etcd_client.h"
#include "pool/etcd_wire.h"
#include "pool/pool_setting.h"
#include "server/shared_seats.h"

namespace pool {

// The pool's word to its server, to be written as an event.
using Reporter = std::function<void(const std::string& text)>;

constexpr int64_t kLeaseSeconds = 5;

class SeatPool : public SharedSeats {
  public:
    SeatPool(const PoolSetting& setting, Timing timing, Reporter report);
    // Stops keeping the lease alive and gives it up, which frees this server's seats.
    ~SeatPool() override;
    SeatPool(const SeatPool&) = delete;
    SeatPool& operator=(const SeatPool&) = delete;

    // Joins the pool with this server's table and starts keeping its lease alive. `label`
    // names this server to the pool's readers (computer and port). -1 when the pool cannot
    // be reached; each take or give-back then tries again first.
    int Join(const std::vector<SharedModel>& models, const std::string& label);
    // Join, labelled with this computer's name and the port.
    void Open(const std::vector<SharedModel>& models, int port) override;

    // 1 when a seat of `model` was taken, or given back, through the pool; -1 when the pool
    // refused it (or `may` did), could not be reached within a bounded time, or was changed
    // by others too often to decide. Called by one thread.
    int Take(const std::string& model,
             const std::function<bool(int64_t free_seats)>& may = {}) override;
    int GiveBack(const std::string& model) override;

    // What this server holds of `model` through the pool, as far as it knows.
    int64_t Held(const std::string& model) const;

    // The keys of this pool: every key of it begins with Prefix().
    const std::string& Prefix() const { return prefix_; }

  private:
    bool EnsureJoined();
    int64_t Lease();
    bool Send(const Txn& txn, TxnAnswer& answer);
    bool Publish();
    void CheckSeatCounts();
    bool LeaseWasLost();
    uint64_t Sending();
    void NoteReach(bool reached, uint64_t sent);
    void KeepAlive();
    std::string HeldPrefix(const std::string& model) const;
    std::string SeatsPrefix(const std::string& model) const;

    PoolSetting setting_;
    Timing timing_;
    Reporter report_;
    std::string prefix_;
    EtcdClient client_;  // the request thread's

    // Owned by the request thread.
    std::vector<SharedModel> models_;
    std::string label_;
    bool joined_ = false;
    std::map<std::string, int64_t> held_;

    // Shared with the keep-alive thread.
    std::mutex mutex_;
    std::mutex telling_;  // held while a change of reach is found and told, before `mutex_`
    std::condition_variable wake_;
    bool stopping_ = false;
    int64_t lease_ = 0;        // 0: none
    bool lease_lost_ = false;  // the keep-alive found it gone
    bool reachable_ = true;    // as last reported
    uint64_t sends_ = 0;       // requests begun, by either thread
    uint64_t reach_from_ = 0;  // the request whose outcome `reachable_` is
    std::thread keeper_;
};

}  // namespace pool
