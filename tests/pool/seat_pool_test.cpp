// The pool against a real etcd cluster: QAV_TEST_ETCD names its members' endpoints
// (scripts/etcd-test-cluster.sh starts one). Each test has a pool of its own.
#include "pool/seat_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

#include "pool/etcd_wire.h"
#include "pool/pool_reader.h"

namespace {

using namespace std::chrono_literals;

class SeatPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* endpoints = std::getenv("QAV_TEST_ETCD");
        if (endpoints == nullptr || *endpoints == '\0') {
            if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
                FAIL() << "QAV_TEST_ETCD is not set";
            }
            GTEST_SKIP() << "no etcd cluster: QAV_TEST_ETCD is not set";
        }
        std::random_device random;
        const std::string name = "t" + std::to_string(random()) + "-" + std::to_string(random());
        std::string why;
        ASSERT_EQ(pool::ParsePoolSetting(name + "@" + endpoints, setting_, why), 0) << why;
    }

    std::unique_ptr<pool::SeatPool> Server(const std::vector<SharedModel>& models,
                                           std::vector<std::string>* events = nullptr,
                                           const std::string& label = "test") {
        auto server = std::make_unique<pool::SeatPool>(setting_, pool::Timing{},
                                                       [events](const std::string& text) {
                                                           if (events != nullptr) {
                                                               events->push_back(text);
                                                           }
                                                       });
        EXPECT_EQ(server->Join(models, label), 0);
        return server;
    }

    // What etcd holds of the pool, read past the pool's own code.
    std::vector<pool::KeyValue> Keys(const std::string& part) {
        pool::EtcdClient client(setting_.endpoints, pool::Timing{});
        pool::Txn txn;
        const std::string prefix = "qavlin/" + setting_.name + "/" + part;
        txn.ops.push_back(pool::Txn::Range(prefix, pool::PrefixEnd(prefix)));
        std::string answer;
        pool::TxnAnswer read;
        EXPECT_EQ(client.Post("/v3/kv/txn", pool::TxnBody(txn), answer), pool::Posted::kAnswered);
        EXPECT_TRUE(pool::ReadTxnAnswer(answer, read)) << answer;
        return read.ranges.empty() ? std::vector<pool::KeyValue>() : read.ranges[0];
    }

    int64_t HeldInEtcd() {
        int64_t held = 0;
        for (const pool::KeyValue& kv : Keys("held/")) {
            held += std::stoll(kv.value);
        }
        return held;
    }

    void Revoke(int64_t lease) {
        pool::EtcdClient client(setting_.endpoints, pool::Timing{});
        std::string answer;
        ASSERT_EQ(client.Post("/v3/lease/revoke", pool::LeaseBody(lease), answer),
                  pool::Posted::kAnswered);
    }

    pool::PoolSetting setting_;
};

TEST_F(SeatPoolTest, ServersShareOnePoolAndGiveBackForEachOther) {
    auto a = Server({{"CAM", 2}, {"CAE", 1}});
    auto b = Server({{"CAM", 2}, {"CAE", 1}});
    EXPECT_EQ(a->Take("CAM"), 1);
    EXPECT_EQ(b->Take("CAM"), 1);
    EXPECT_EQ(a->Take("CAM"), -1);  // both seats are held, one through each server
    EXPECT_EQ(b->Take("CAM"), -1);
    EXPECT_EQ(a->Take("CAE"), 1);
    EXPECT_EQ(a->Take("NONE"), -1);  // no server counts seats of it
    EXPECT_EQ(HeldInEtcd(), 3);

    // Give-backs are anonymous: B gives back its own first, then one that A holds.
    EXPECT_EQ(b->GiveBack("CAM"), 1);
    EXPECT_EQ(b->GiveBack("CAM"), 1);
    EXPECT_EQ(b->GiveBack("CAM"), -1);  // none held anywhere
    EXPECT_EQ(a->GiveBack("CAM"), -1);
    EXPECT_EQ(a->Take("CAM"), 1);
    EXPECT_EQ(a->Take("CAM"), 1);
    EXPECT_EQ(HeldInEtcd(), 3);
}

TEST_F(SeatPoolTest, RacingServersNeverHoldMoreThanThePoolHas) {
    constexpr int kSeats = 2;
    std::vector<std::unique_ptr<pool::SeatPool>> servers;
    for (int i = 0; i < 6; ++i) {
        servers.push_back(Server({{"CAM", kSeats}}));
    }
    // Each server asks for two seats at once, six times what the pool has in all.
    std::atomic<int> held{0};
    std::atomic<int> most{0};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (auto& server : servers) {
        threads.emplace_back([&, s = server.get()] {
            for (int round = 0; round < 25; ++round) {
                int mine = 0;
                for (int i = 0; i < 2; ++i) {
                    if (s->Take("CAM") == 1) {
                        ++mine;
                        ++granted;
                        const int now = ++held;
                        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                        }
                    }
                }
                for (; mine > 0; --mine) {
                    --held;  // let go before the pool learns it: never more than it counted
                    EXPECT_EQ(s->GiveBack("CAM"), 1);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_LE(most.load(), kSeats);
    EXPECT_GT(granted.load(), 10);
    EXPECT_EQ(HeldInEtcd(), 0);
}

TEST_F(SeatPoolTest, ALostLeaseFreesItsSeatsAndTheServerJoinsAgain) {
    std::vector<std::string> events;
    auto a = Server({{"CAM", 2}}, &events);
    auto b = Server({{"CAM", 2}});
    ASSERT_EQ(a->Take("CAM"), 1);
    ASSERT_EQ(a->Take("CAM"), 1);
    EXPECT_EQ(b->Take("CAM"), -1);
    // A's lease ends as it would after a pause past its time to live.
    ASSERT_EQ(Keys("servers/").size(), 2u);
    for (const pool::KeyValue& kv : Keys("held/")) {
        Revoke(kv.lease);  // only A holds seats
    }
    EXPECT_EQ(HeldInEtcd(), 0);
    EXPECT_EQ(b->Take("CAM"), 1);  // freed for the others at once
    EXPECT_EQ(a->Take("CAM"), 1);  // A learns its loss, joins again, takes the last seat
    EXPECT_EQ(a->Take("CAM"), -1);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find("the 2 seats held through it were freed"), std::string::npos)
        << events.back();
    EXPECT_EQ(Keys("servers/").size(), 2u);  // A's new record; the old went with its lease
}

TEST_F(SeatPoolTest, ThePoolCountsTheSmallestOfItsServersCounts) {
    std::vector<std::string> events;
    auto a = Server({{"CAM", 3}, {"CAE", 1}});
    auto b = Server({{"CAM", 1}, {"CAE", 1}}, &events);
    EXPECT_EQ(a->Take("CAM"), 1);
    EXPECT_EQ(a->Take("CAM"), -1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("count the seats of 1 models differently, and the pool counts the "
                             "smallest: CAM: 1 here, 1 in the pool"),
              std::string::npos)
        << events[0];
    b.reset();  // its lease revoked: its count leaves the pool with it
    EXPECT_EQ(a->Take("CAM"), 1);
}

TEST_F(SeatPoolTest, APoolThatCannotBeReachedRefusesWithinBoundedTime) {
    // A port nothing listens on: connections are refused at once.
    std::string why;
    ASSERT_EQ(pool::ParsePoolSetting("gone@http://127.0.0.1:1,http://127.0.0.1:2", setting_, why),
              0);
    std::vector<std::string> events;
    pool::SeatPool server(setting_, pool::Timing{},
                          [&](const std::string& t) { events.push_back(t); });
    EXPECT_EQ(server.Join({{"CAM", 1}}, "test"), -1);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Take("CAM"), -1);
    EXPECT_EQ(server.GiveBack("CAM"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    ASSERT_GE(events.size(), 1u);
    EXPECT_NE(events[0].find("cannot be reached"), std::string::npos);
}

}  // namespace

namespace {

// A reader sees, at one revision, the servers alive, each model's count and what is held
// through whom; a server that leaves takes its holdings and its count with it.
TEST_F(SeatPoolTest, ReadersSeeWhoIsInThePoolAndWhatEachHolds) {
    auto a = Server({{"CAM", 3}, {"CAE", 1}}, nullptr, "alpha:27000");
    auto b = Server({{"CAM", 2}}, nullptr, "beta:27001");
    ASSERT_EQ(a->Take("CAM"), 1);
    ASSERT_EQ(a->Take("CAE"), 1);
    ASSERT_EQ(b->Take("CAM"), 1);
    pool::PoolReader reader(setting_, pool::Timing{});
    pool::PoolFigures figures;
    ASSERT_EQ(reader.Read(figures), pool::PoolRead::kRead);
    EXPECT_GT(figures.revision, 0);
    ASSERT_EQ(figures.servers.size(), 2u);
    EXPECT_EQ(figures.servers[0].label, "alpha:27000");
    EXPECT_EQ(figures.servers[0].held, 2);
    EXPECT_EQ(figures.servers[1].label, "beta:27001");
    EXPECT_EQ(figures.servers[1].held, 1);
    ASSERT_EQ(figures.models.size(), 2u);
    EXPECT_EQ(figures.models[0].name, "CAE");
    EXPECT_EQ(figures.models[0].seats, 1);
    EXPECT_FALSE(figures.models[0].differ);
    EXPECT_EQ(figures.models[1].name, "CAM");
    EXPECT_EQ(figures.models[1].seats, 2);  // the smallest
    EXPECT_TRUE(figures.models[1].differ);
    EXPECT_EQ(figures.models[1].held, 2);
    ASSERT_EQ(figures.models[1].held_by.size(), 2u);
    EXPECT_EQ(figures.models[1].held_by[0].lease + figures.models[1].held_by[1].lease,
              figures.servers[0].lease + figures.servers[1].lease);

    b.reset();  // gives its lease up
    ASSERT_EQ(reader.Read(figures), pool::PoolRead::kRead);
    ASSERT_EQ(figures.servers.size(), 1u);
    EXPECT_EQ(figures.servers[0].label, "alpha:27000");
    EXPECT_EQ(figures.models[1].seats, 3);
    EXPECT_FALSE(figures.models[1].differ);
    EXPECT_EQ(figures.models[1].held, 1);

    pool::PoolSetting nowhere;
    std::string why;
    ASSERT_EQ(pool::ParsePoolSetting("office@http://127.0.0.1:1", nowhere, why), 0) << why;
    pool::PoolReader lost(nowhere, pool::Timing{});
    EXPECT_EQ(lost.Read(figures), pool::PoolRead::kUnreachable);
}

}  // namespace
