// What the pool's cases against a real etcd cluster share: QAV_TEST_ETCD names its members'
// endpoints (scripts/etcd-test-cluster.sh starts one); each case has a pool of its own, its
// servers, the events they write, and a view of what etcd holds read past the pool's code.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pool/etcd_wire.h"
#include "pool/seat_pool.h"
#include "tests/pool/stand_in_member.h"

namespace pooltest {

// A server's events, written from its request and keep-alive threads.
class Events {
  public:
    pool::Reporter Reporter();
    std::vector<std::string> All() const;
    // Events that hold `text`.
    int Count(const std::string& text) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A clock that a test moves on, so that a lease's time passes without waiting.
class TestClock {
  public:
    pool::Now Now();
    void Advance(std::chrono::milliseconds by) { offset_ += by.count(); }

  private:
    std::atomic<int64_t> offset_{0};
};

// Each model and client address, the seats the address holds of the model in the pool.
using Holdings = std::map<std::pair<std::string, std::string>, int64_t>;

class PoolCase : public ::testing::Test {
  protected:
    void SetUp() override;

    // A server of the case's pool, joined. Its members are the cluster's unless given.
    std::unique_ptr<pool::SeatPool> Server(const std::vector<SharedModel>& models,
                                           Events* events = nullptr,
                                           const std::string& label = "test",
                                           std::vector<pool::Endpoint> members = {},
                                           pool::Timing timing = {}, pool::Now now = {});
    // A stand-in in front of each member of the cluster, in its order.
    std::vector<std::unique_ptr<StandInMember>> StandIns();
    std::vector<pool::Endpoint> Members(
        const std::vector<std::unique_ptr<StandInMember>>& stand_ins);

    // What etcd holds of the pool, read past the pool's code.
    std::vector<pool::KeyValue> Keys(const std::string& part);
    int64_t HeldInEtcd();
    Holdings HeldByAddress();
    // The leases of the pool's servers, by their label.
    std::map<std::string, int64_t> Leases();
    void Revoke(int64_t lease);
    // A lease and keys of the pool written past the pool's code, as a server that is gone
    // left them.
    int64_t Grant();
    void Put(const std::string& part, const std::string& value, int64_t lease);

    pool::PoolSetting setting_;
};

}  // namespace pooltest
