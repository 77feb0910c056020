/*
 * Fixture and helpers for pool tests that run against a live etcd cluster. SetUp gives each test a
 * random pool name on the endpoints in QAV_TEST_ETCD, so every test works under its own key
 * prefix. Server builds a SeatPool on that setting and joins it. Keys, HeldInEtcd, HeldByAddress
 * and Leases read the pool's keys straight from etcd to check what the servers wrote, while
 * Revoke, Grant and Put change etcd behind the servers' backs. Events gathers reported texts under
 * a mutex, and TestClock shifts the pool clock by an adjustable offset.
 */
#include "tests/pool/pool_case.h"

#include <cstdlib>
#include <random>

#include "pool/etcd_client.h"
#include "pool/pool_keys.h"

namespace pooltest {

pool::Reporter Events::Reporter() {
    // The reporter captures this, so the Events must outlive every pool it is given. The mutex
    // lets reports from several threads append without racing.
    return [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
    };
}

std::vector<std::string> Events::All() const {
    // A copy is returned, so callers can iterate without the lock while reports keep arriving.
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

int Events::Count(const std::string& text) const {
    int count = 0;
    for (const std::string& each : All()) {
        // A text counts when it contains the given text anywhere, not only when it is equal to it.
        count += each.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

pool::Now TestClock::Now() {
    // offset_ is read on every call, so changing it moves the time any pool sees from its next
    // reading. For example, an offset of 5000 puts the clock five seconds ahead.
    return [this] { return pool::Clock::now() + std::chrono::milliseconds(offset_.load()); };
}

void PoolCase::SetUp() {
    const char* endpoints = std::getenv("QAV_TEST_ETCD");
    if (endpoints == nullptr || *endpoints == '\0') {
        // Without a cluster the test is skipped, except when CI is "true". There the missing
        // variable fails the test, so a CI run cannot pass by skipping everything.
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
            FAIL() << "QAV_TEST_ETCD is not set";
        }
        GTEST_SKIP() << "no etcd cluster: QAV_TEST_ETCD is not set";
    }
    std::random_device random;
    // Two random numbers give a name such as "t123-456", keeping tests that share a cluster out of
    // each other's keys. The setting text is name@endpoints.
    const std::string name = "t" + std::to_string(random()) + "-" + std::to_string(random());
    std::string why;
    ASSERT_EQ(pool::ParsePoolSetting(name + "@" + endpoints, setting_, why), 0) << why;
}

std::unique_ptr<pool::SeatPool> PoolCase::Server(const std::vector<SharedModel>& models,
                                                 Events* events, const std::string& label,
                                                 std::vector<pool::Endpoint> members,
                                                 pool::Timing timing, pool::Now now) {
    pool::PoolSetting setting = setting_;
    if (!members.empty()) {
        setting.endpoints = std::move(members);
    }
    auto server = std::make_unique<pool::SeatPool>(
        setting, timing, events != nullptr ? events->Reporter() : pool::Reporter(), std::move(now));
    // EXPECT rather than ASSERT, so the server is still returned for the test to inspect after a
    // failed join.
    EXPECT_EQ(server->Join(models, label), 0);
    return server;
}

std::vector<std::unique_ptr<StandInMember>> PoolCase::StandIns() {
    std::vector<std::unique_ptr<StandInMember>> stand_ins;
    for (const pool::Endpoint& member : setting_.endpoints) {
        stand_ins.push_back(std::make_unique<StandInMember>(member));
    }
    return stand_ins;
}

std::vector<pool::Endpoint> PoolCase::Members(
    const std::vector<std::unique_ptr<StandInMember>>& stand_ins) {
    std::vector<pool::Endpoint> members;
    for (const auto& stand_in : stand_ins) {
        members.push_back(stand_in->endpoint());
    }
    return members;
}

std::vector<pool::KeyValue> PoolCase::Keys(const std::string& part) {
    pool::EtcdClient client(setting_.endpoints, pool::Timing{});
    pool::Txn txn;
    const std::string prefix = pool::PoolPrefix(setting_.name) + part;
    // A single range over every key under the pool prefix followed by part, bounded by PrefixEnd.
    txn.ops.push_back(pool::Txn::Range(prefix, pool::PrefixEnd(prefix)));
    std::string answer;
    pool::TxnAnswer read;
    EXPECT_EQ(client.Post("/v3/kv/txn", pool::TxnBody(txn), pool::Repeat::kMay, answer),
              pool::Posted::kAnswered);
    EXPECT_TRUE(pool::ReadTxnAnswer(answer, read)) << answer;
    // An unreadable answer gives an empty list, after the EXPECTs above have already failed the
    // test.
    return read.ranges.empty() ? std::vector<pool::KeyValue>() : read.ranges[0];
}

int64_t PoolCase::HeldInEtcd() {
    int64_t held = 0;
    for (const pool::KeyValue& kv : Keys("held/")) {
        // Each held value is a count, so this is the sum over all models, leases and addresses.
        held += std::stoll(kv.value);
    }
    return held;
}

Holdings PoolCase::HeldByAddress() {
    Holdings holdings;
    for (const pool::KeyValue& kv : Keys("held/")) {
        std::string model;
        std::string lease;
        std::string address;
        // 5 is the length of "held/", so rest is the key after the pool prefix and "held/".
        const std::string rest = kv.key.substr(pool::PoolPrefix(setting_.name).size() + 5);
        EXPECT_TRUE(pool::SplitHeldKey(rest, model, lease, address)) << kv.key;
        EXPECT_GT(std::stoll(kv.value), 0) << kv.key;  // none held: no key
        // Counts for the same model and address under different leases add together.
        holdings[{model, address}] += std::stoll(kv.value);
    }
    return holdings;
}

std::map<std::string, int64_t> PoolCase::Leases() {
    std::map<std::string, int64_t> leases;
    for (const pool::KeyValue& kv : Keys("servers/")) {
        // Maps each server key's value to the lease it hangs on. A value seen twice keeps the
        // later key's lease.
        leases[kv.value] = kv.lease;
    }
    return leases;
}

void PoolCase::Revoke(int64_t lease) {
    pool::EtcdClient client(setting_.endpoints, pool::Timing{});
    std::string answer;
    // Revoking a lease makes etcd delete every key attached to it, as when a server stops
    // renewing.
    ASSERT_EQ(client.Post("/v3/lease/revoke", pool::LeaseBody(lease), pool::Repeat::kMay, answer),
              pool::Posted::kAnswered);
}

}  // namespace pooltest

namespace pooltest {

int64_t PoolCase::Grant() {
    pool::EtcdClient client(setting_.endpoints, pool::Timing{});
    std::string answer;
    // The lease gets the pool's own TTL, so keys a test attaches to it live as long as a server's
    // would.
    EXPECT_EQ(client.Post("/v3/lease/grant", pool::LeaseGrantBody(pool::kLeaseSeconds),
                          pool::Repeat::kMay, answer),
              pool::Posted::kAnswered);
    int64_t lease = 0;
    int64_t ttl = 0;
    std::string error;
    EXPECT_TRUE(pool::ReadLeaseGrant(answer, lease, ttl, error)) << answer;
    return lease;
}

void PoolCase::Put(const std::string& part, const std::string& value, int64_t lease) {
    pool::EtcdClient client(setting_.endpoints, pool::Timing{});
    pool::Txn txn;
    txn.ops.push_back(pool::Txn::Put(pool::PoolPrefix(setting_.name) + part, value, lease));
    std::string answer;
    pool::TxnAnswer written;
    // Keys and Revoke pass kMay, while this write passes kNever.
    ASSERT_EQ(client.Post("/v3/kv/txn", pool::TxnBody(txn), pool::Repeat::kNever, answer),
              pool::Posted::kAnswered);
    // The transaction has no compares, so an answer from etcd must report success.
    ASSERT_TRUE(pool::ReadTxnAnswer(answer, written) && written.succeeded) << answer;
}

}  // namespace pooltest
