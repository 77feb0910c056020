// The pool against a real etcd cluster: servers sharing seats, racing for them, losing their
// lease, counting differently, and readers of what the pool holds.
#include "pool/seat_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pool/pool_keys.h"
#include "pool/pool_reader.h"
#include "tests/pool/pool_case.h"

namespace {

using pooltest::Events;
using pooltest::PoolCase;

using SeatPoolTest = PoolCase;

TEST_F(SeatPoolTest, ServersShareOnePoolAndAnAddressGivesBackWhereverItTook) {
    auto a = Server({{"CAM", 2}, {"CAE", 1}});
    auto b = Server({{"CAM", 2}, {"CAE", 1}});
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(b->Take("CAM", "10.0.0.2"), 1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.3"), -1);  // both seats are held, one through each server
    EXPECT_EQ(b->Take("CAM", "10.0.0.1"), -1);
    EXPECT_EQ(a->Take("CAE", "10.0.0.1"), 1);
    EXPECT_EQ(a->Take("NONE", "10.0.0.1"), -1);  // no server counts seats of it
    EXPECT_EQ(HeldInEtcd(), 3);

    // Through B, 10.0.0.1 gives back the seat it took through A, and only that one.
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.1"), -1);  // it holds none of CAM now
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.3"), -1);  // it never held one
    EXPECT_EQ(HeldByAddress(),
              (pooltest::Holdings{{{"CAE", "10.0.0.1"}, 1}, {{"CAM", "10.0.0.2"}, 1}}));
    EXPECT_EQ(a->Take("CAM", "10.0.0.3"), 1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.3"), -1);
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.2"), 1);  // taken through B, given back through A
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.3"), 1);
    EXPECT_EQ(a->GiveBack("CAE", "10.0.0.1"), 1);
    EXPECT_EQ(HeldInEtcd(), 0);
    EXPECT_TRUE(Keys("held/").empty());  // none held: no key left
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
    for (size_t n = 0; n < servers.size(); ++n) {
        threads.emplace_back([&, s = servers[n].get(), address = "10.0.1." + std::to_string(n)] {
            for (int round = 0; round < 25; ++round) {
                int mine = 0;
                for (int i = 0; i < 2; ++i) {
                    if (s->Take("CAM", address) == 1) {
                        ++mine;
                        ++granted;
                        const int now = ++held;
                        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                        }
                    }
                }
                for (; mine > 0; --mine) {
                    --held;  // let go before the pool learns it: never more than it counted
                    EXPECT_EQ(s->GiveBack("CAM", address), 1);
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
    Events events;
    auto a = Server({{"CAM", 2}}, &events, "alpha:1");
    auto b = Server({{"CAM", 2}}, nullptr, "beta:2");
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    ASSERT_EQ(a->Take("CAM", "10.0.0.2"), 1);
    EXPECT_EQ(b->Take("CAM", "10.0.0.3"), -1);
    // 10.0.0.2 gives its seat back through B: A's holding of it goes, which A does not see.
    ASSERT_EQ(b->GiveBack("CAM", "10.0.0.2"), 1);
    ASSERT_EQ(b->Take("CAM", "10.0.0.3"), 1);
    // A's lease ends as it would after a pause past its time to live.
    Revoke(Leases().at("alpha:1"));
    EXPECT_EQ(HeldInEtcd(), 1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);  // A learns its loss, joins again, takes the last
    EXPECT_EQ(b->Take("CAM", "10.0.0.4"), -1);
    // What the lost lease held is told as etcd had it, not as A believed.
    EXPECT_EQ(events.Count("the 1 seats held through it were freed"), 1);
    EXPECT_EQ(Leases().size(), 2u);                 // A's new record; the old went with its lease
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.2"), -1);  // its seat went with the old lease
}

// A server that stops leaves the pool at once, after the take in progress, and decides
// nothing more: a take or give-back racing the stop either finished before it (its seat
// then went with the lease) or is refused.
TEST_F(SeatPoolTest, AServerThatLeavesFreesItsSeatsAtOnceAndDecidesNothingMore) {
    auto a = Server({{"CAM", 2}}, nullptr, "alpha:1");
    auto b = Server({{"CAM", 2}}, nullptr, "beta:2");
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    ASSERT_EQ(a->Take("CAM", "10.0.0.2"), 1);
    std::thread racer([&] {
        for (int i = 0; i < 20; ++i) {
            a->GiveBack("CAM", "10.0.0.1");
            a->Take("CAM", "10.0.0.1");
        }
    });
    a->Leave();
    racer.join();
    EXPECT_EQ(HeldInEtcd(), 0);
    EXPECT_EQ(Leases().count("alpha:1"), 0u);
    EXPECT_EQ(a->Take("CAM", "10.0.0.3"), -1);
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.2"), -1);
    EXPECT_EQ(a->Join({{"CAM", 2}}, "alpha:1"), -1);  // nothing joins again
    EXPECT_EQ(Leases().count("alpha:1"), 0u);
    EXPECT_EQ(b->Take("CAM", "10.0.0.3"), 1);
    EXPECT_EQ(b->Take("CAM", "10.0.0.4"), 1);
    a->Leave();  // a second time, as the destructor does: nothing more happens
    a.reset();
    EXPECT_EQ(HeldInEtcd(), 2);
}

// A server killed holding seats leaves its lease alive for a few seconds; started again, it
// says what that previous run still holds and when it goes. Another server's record says
// nothing of it.
TEST_F(SeatPoolTest, ARestartedServerTellsWhatItsPreviousRunLeftHeld) {
    const int64_t previous = Grant();
    const std::string lease = pool::LeaseName(previous);
    Put("servers/" + lease, "alpha:1", previous);
    Put("held/" + pool::Hex("CAM") + "/" + lease + "/" + pool::Hex("10.0.0.1"), "2", previous);
    Put("held/" + pool::Hex("CAE") + "/" + lease + "/" + pool::Hex("10.0.0.2"), "1", previous);
    Events events;
    auto a = Server({{"CAM", 3}, {"CAE", 1}}, &events, "alpha:1");
    EXPECT_EQ(events.Count("the seat pool " + setting_.name +
                           " still holds 3 seats through a previous run of this server that "
                           "ended without giving them back; they are freed for the other "
                           "servers when its lease ends, within 5 seconds"),
              1);
    Events others;
    auto b = Server({{"CAM", 3}, {"CAE", 1}}, &others, "beta:2");
    EXPECT_EQ(others.Count("previous run"), 0);
    Revoke(previous);
}

TEST_F(SeatPoolTest, ThePoolCountsTheSmallestOfItsServersCounts) {
    Events events;
    auto a = Server({{"CAM", 3}, {"CAE", 1}});
    auto b = Server({{"CAM", 1}, {"CAE", 1}}, &events);
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.2"), -1);
    ASSERT_EQ(events.All().size(), 1u);
    EXPECT_EQ(events.Count("count the seats of 1 models differently, and the pool counts the "
                           "smallest: CAM: 1 here, 1 in the pool, 0 held"),
              1)
        << events.All()[0];
    b.reset();  // its lease revoked: its count leaves the pool with it
    EXPECT_EQ(a->Take("CAM", "10.0.0.2"), 1);
}

// How soon it refuses is a figure (bench/pool_bench.sh); that it answers at all is the check.
TEST_F(SeatPoolTest, APoolThatCannotBeReachedRefuses) {
    // A port nothing listens on: connections are refused at once.
    std::string why;
    ASSERT_EQ(pool::ParsePoolSetting("gone@http://127.0.0.1:1,http://127.0.0.1:2", setting_, why),
              0);
    Events events;
    pool::SeatPool server(setting_, pool::Timing{}, events.Reporter());
    EXPECT_EQ(server.Join({{"CAM", 1}}, "test"), -1);
    EXPECT_EQ(server.Take("CAM", "10.0.0.1"), -1);
    EXPECT_EQ(server.GiveBack("CAM", "10.0.0.1"), -1);
    EXPECT_EQ(events.Count("cannot be reached"), 1);
}

// A reader sees, at one revision, the servers alive, each model's count and what is held
// through whom and by which address; a server that leaves takes its holdings and its count
// with it.
TEST_F(SeatPoolTest, ReadersSeeWhoIsInThePoolAndWhatEachHolds) {
    auto a = Server({{"CAM", 3}, {"CAE", 1}}, nullptr, "alpha:27000");
    auto b = Server({{"CAM", 2}}, nullptr, "beta:27001");
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    ASSERT_EQ(a->Take("CAE", "10.0.0.1"), 1);
    ASSERT_EQ(b->Take("CAM", "10.0.0.1"), 1);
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
    ASSERT_EQ(figures.models[1].held_by_address.size(), 1u);  // one address, two servers
    EXPECT_EQ(figures.models[1].held_by_address[0].address, "10.0.0.1");
    EXPECT_EQ(figures.models[1].held_by_address[0].seats, 2);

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
