// Exactly-once writes of one server. Each of its write transactions also compares the
// server's fence key (writes/LEASE, bound to its lease) with the revision of its last write,
// and puts a new number there. A write whose answer never came can then be found out: its
// number there says it was done; the old revision still there says it was not yet, and a
// fence written over it (the same compare, another number) makes sure it never will be;
// the key gone says the lease is gone, and with it whatever the write did under it.
// Used by one thread at a time (the pool's writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "pool/etcd_client.h"
#include "pool/etcd_wire.h"
#include "pool/pool_keys.h"

namespace pool {

class WriteFence {
  public:
    enum class Found {
        kDone,        // the write was done
        kNotDone,     // it was not, and never will be
        kLeaseGone,   // the lease is gone: nothing more is written under it
        kUnresolved,  // the cluster did not tell in time; ask again later
    };

    explicit WriteFence(PoolKeys keys) : keys_(std::move(keys)) {}

    // A new lease, under which nothing has been written yet.
    void Start(int64_t lease);
    int64_t lease() const { return lease_; }
    // The revision of the last write known done under the lease (0: none yet).
    int64_t revision() const { return revision_; }

    // Adds the compare and the new number to `txn`'s writes; returns the number.
    uint64_t Guard(Txn& txn);
    // The transaction that carried the last number was done, at `revision`.
    void Done(int64_t revision) { revision_ = revision; }
    // Whether the write that carried `number` was done, found out by `deadline`.
    Found Resolve(EtcdClient& client, uint64_t number,
                  std::chrono::steady_clock::time_point deadline);

  private:
    PoolKeys keys_;
    int64_t lease_ = 0;
    int64_t revision_ = 0;  // of the fence key after the last write known done; 0: absent
    uint64_t next_ = 0;
};

}  // namespace pool
