// The ways the pool broke its promise from the clients' side, each as a case against a real
// etcd cluster, with stand-in members where the case needs a member to answer late, answer
// what etcd never would, or let a step of the case happen between a write and its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "pool/pool_keys.h"
#include "pool/seat_pool.h"
#include "tests/pool/pool_case.h"
#include "tests/support/patience.h"

namespace {

using namespace std::chrono_literals;
using pooltest::Events;
using pooltest::Holdings;
using pooltest::PoolCase;
using pooltest::TestClock;

using SeatPoolCase = PoolCase;

// A member that answers late is one whose answer comes after the server's time for one
// member, pool::Timing's 1 s. The servers keep that timing: a shorter one made real answers
// through a stand-in late under the thread sanitizer on a loaded machine, so the cases asked
// more of the machine than the server itself does.
constexpr auto kLate = 1200ms;
// etcd's own words for a request it could not decide.
const char kNoLeader[] =
    R"({"error":"etcdserver: no leader","message":"etcdserver: no leader","code":14})";
// The tests' patience: far above what a keep-alive thread needs to find a cluster back (a
// probe every 250 ms) or to make good what it found out, on any loaded machine.
constexpr std::chrono::milliseconds kBackWithin{qavtest::kPatienceMs};

bool WaitFor(const Events& events, const std::string& text, int count) {
    const auto end = std::chrono::steady_clock::now() + kBackWithin;
    while (events.Count(text) < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    return events.Count(text) >= count;
}

// c1 takes through A, c2 through B, c1 gives back through B. B's holding is c2's and stays;
// A's is c1's and goes. A then dies: its lease frees nothing that a client still holds, and
// C grants only the seats really free.
TEST_F(SeatPoolCase, AGiveBackLowersTheGiversOwnHoldingWhereverItWasGranted) {
    auto a = Server({{"CAM", 3}}, nullptr, "a");
    auto b = Server({{"CAM", 3}}, nullptr, "b");
    auto c = Server({{"CAM", 3}}, nullptr, "c");
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    ASSERT_EQ(b->Take("CAM", "10.0.0.2"), 1);
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.2"}, 1}}));
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.9"), -1);  // holds none anywhere: refused, nothing lowered
    Revoke(Leases().at("a"));
    EXPECT_EQ(c->Take("CAM", "10.0.0.3"), 1);
    EXPECT_EQ(c->Take("CAM", "10.0.0.4"), 1);
    EXPECT_EQ(c->Take("CAM", "10.0.0.5"), -1);  // c2 still holds the third
    EXPECT_EQ(HeldInEtcd(), 3);
}

// c1 takes through A; A's lease ends (a pause past it) and the others fill the pool; c1's
// give-back through A, its own server, finds nothing of c1's to lower, and lowers nobody
// else's: the pool stays full.
TEST_F(SeatPoolCase, AGiveBackAfterTheLeaseEndedLowersNobodyElses) {
    Events events;
    auto a = Server({{"CAM", 3}}, &events, "a");
    auto b = Server({{"CAM", 3}}, nullptr, "b");
    auto c = Server({{"CAM", 3}}, nullptr, "c");
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    Revoke(Leases().at("a"));
    ASSERT_EQ(b->Take("CAM", "10.0.0.2"), 1);
    ASSERT_EQ(b->Take("CAM", "10.0.0.3"), 1);
    ASSERT_EQ(c->Take("CAM", "10.0.0.4"), 1);
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), -1);
    // A finds its loss at its next renewal at the latest, and tells what etcd freed.
    EXPECT_TRUE(WaitFor(events, "the 1 seats held through it were freed", 1));
    EXPECT_EQ(c->Take("CAM", "10.0.0.5"), -1);
    EXPECT_EQ(
        HeldByAddress(),
        (Holdings{{{"CAM", "10.0.0.2"}, 1}, {{"CAM", "10.0.0.3"}, 1}, {{"CAM", "10.0.0.4"}, 1}}));
}

// A member does a write at once and answers it late, past the client's time: the write is
// never sent again, and what it did is found out. A take holds one seat for one grant; a
// give-back frees one.
TEST_F(SeatPoolCase, AWriteWhoseAnswerIsLateIsDoneOnce) {
    auto stand_ins = StandIns();
    auto a = Server({{"CAM", 3}}, nullptr, "a", Members(stand_ins));
    auto b = Server({{"CAM", 3}}, nullptr, "b");
    const auto late_next_write = [&] {
        for (auto& stand_in : stand_ins) {
            stand_in->LateNextWrite(kLate);
        }
    };
    late_next_write();
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.1"}, 1}}));
    ASSERT_EQ(b->Take("CAM", "10.0.0.1"), 1);
    late_next_write();
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.1"}, 1}}));
}

// The cluster stops deciding right after a write was done, so that its outcome cannot be
// found out in time: a take is refused to its client, a give-back granted. When the cluster
// is back, what was done is found out before anything else, by the keep-alive thread when no
// request comes: the refused take that was done is undone, the granted give-back that was
// not is done.
TEST_F(SeatPoolCase, AnOutcomeFoundOutLaterIsMadeGoodFirst) {
    const struct {
        const char* what;
        bool take;
        bool done;  // whether the real member does the write
    } cases[] = {{"a take done, told refused", true, true},
                 {"a give-back not done, told granted", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stand_ins = StandIns();
        Events events;
        auto a = Server({{"CAM", 3}, {"CAE", 3}}, &events, "a", Members(stand_ins));
        auto b = Server({{"CAM", 3}, {"CAE", 3}}, nullptr, "b");
        if (!c.take) {
            ASSERT_EQ(b->Take("CAM", "10.0.0.1"), 1);
        }
        const auto stop_deciding = [&] {
            for (auto& stand_in : stand_ins) {
                stand_in->Answer(503, kNoLeader);
            }
        };
        for (auto& stand_in : stand_ins) {
            if (c.done) {
                stand_in->AroundNextWrite(nullptr, stop_deciding);
            } else {
                stand_in->AroundNextWrite(stop_deciding, nullptr);
            }
        }
        if (c.take) {
            EXPECT_EQ(a->Take("CAM", "10.0.0.1"), -1);
        } else {
            EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), 1);
        }
        EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.1"}, 1}}));  // not yet made good
        EXPECT_EQ(events.Count("cannot be reached"), 1);
        for (auto& stand_in : stand_ins) {
            stand_in->Pass();
        }
        ASSERT_TRUE(WaitFor(events, "can be reached again", 1));
        const auto end = std::chrono::steady_clock::now() + kBackWithin;
        while (!HeldByAddress().empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(HeldByAddress(), Holdings());
        EXPECT_EQ(a->Take("CAE", "10.0.0.2"), 1);
        EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAE", "10.0.0.2"}, 1}}));
        EXPECT_EQ(a->GiveBack("CAE", "10.0.0.2"), 1);
    }
}

// A give-back whose client was told granted, found not done, is owed to the pool; it lowers
// a holding under another server's lease, which the end of this server's lease does not free.
// A server that leaves settles it first.
TEST_F(SeatPoolCase, AGiveBackOwedIsMadeGoodBeforeTheServerLeaves) {
    auto stand_ins = StandIns();
    auto a = Server({{"CAM", 3}}, nullptr, "a", Members(stand_ins));
    auto b = Server({{"CAM", 3}}, nullptr, "b");
    ASSERT_EQ(b->Take("CAM", "10.0.0.1"), 1);
    const auto stop_deciding = [&] {
        for (auto& stand_in : stand_ins) {
            stand_in->Answer(503, kNoLeader);
        }
    };
    for (auto& stand_in : stand_ins) {
        stand_in->AroundNextWrite(stop_deciding, nullptr);
    }
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), 1);
    ASSERT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.1"}, 1}}));  // not done
    for (auto& stand_in : stand_ins) {
        stand_in->Pass();
    }
    a->Leave();  // at once: before its keep-alive thread takes the debt up
    EXPECT_TRUE(HeldByAddress().empty());
    EXPECT_EQ(b->Take("CAM", "10.0.0.2"), 1);
}

// A member passes a take's write on only after the client gave up on its answer. The take
// finds it not done, and decides again: this time its policy says no, so the client is told
// refused. The write that reaches etcd afterwards must never take a seat.
TEST_F(SeatPoolCase, AWriteFoundNotDoneNeverLandsLater) {
    auto stand_ins = StandIns();
    auto a = Server({{"CAM", 3}}, nullptr, "a", Members(stand_ins));
    const auto passed = [&] {
        int count = 0;
        for (auto& stand_in : stand_ins) {
            count += stand_in->WritesPassed();
        }
        return count;
    };
    const int before = passed();
    // The member A asks first (all answered it so far) holds the write until the take has
    // found it not done and decided again.
    std::atomic<int> asked{0};
    stand_ins[0]->AroundNextWrite(
        [&] {
            const auto give_up = std::chrono::steady_clock::now() + kBackWithin;
            while (asked < 2 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(5ms);
            }
        },
        nullptr);
    EXPECT_EQ(a->Take("CAM", "10.0.0.1", [&](int64_t) { return ++asked == 1; }), -1);
    EXPECT_EQ(asked, 2);
    const auto end = std::chrono::steady_clock::now() + kBackWithin;
    while (passed() < before + 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);  // the held write, and the fence after it
    }
    for (auto& stand_in : stand_ins) {
        stand_in->Pass();
    }
    EXPECT_GE(passed(), before + 2);
    EXPECT_EQ(HeldInEtcd(), 0);
}

// c1 holds one seat through A. A's next take for c1 reads that, and before its write gets
// there c1 gives the seat back through B, which deletes A's key: the take must not write
// its old count plus one over the deletion.
TEST_F(SeatPoolCase, ATakeSeesADeletionBetweenItsReadAndItsWrite) {
    auto stand_ins = StandIns();
    auto a = Server({{"CAM", 3}}, nullptr, "a", Members(stand_ins));
    auto b = Server({{"CAM", 3}}, nullptr, "b");
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    for (auto& stand_in : stand_ins) {
        stand_in->AroundNextWrite([&] { EXPECT_EQ(b->GiveBack("CAM", "10.0.0.1"), 1); }, nullptr);
    }
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    for (auto& stand_in : stand_ins) {
        stand_in->Pass();
    }
    EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.1"}, 1}}));
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(HeldInEtcd(), 0);  // nobody holds a seat, and none is held
}

// A's take is done, and its answer is on its way while A stands still past its lease: the
// lease ends, the others fill the pool. When the answer reaches A, it no longer knows its
// lease alive: the take is undone and refused.
TEST_F(SeatPoolCase, AGrantIsRefusedOnceItsLeaseMayHaveEnded) {
    TestClock clock;
    auto stand_ins = StandIns();
    auto a = Server({{"CAM", 3}}, nullptr, "a", Members(stand_ins), {}, clock.Now());
    auto b = Server({{"CAM", 3}}, nullptr, "b");
    const int64_t lease = Leases().at("a");
    const auto stand_still = [&] {
        Revoke(lease);
        EXPECT_EQ(b->Take("CAM", "10.0.0.2"), 1);
        EXPECT_EQ(b->Take("CAM", "10.0.0.3"), 1);
        EXPECT_EQ(b->Take("CAM", "10.0.0.4"), 1);
        clock.Advance(std::chrono::seconds(pool::kLeaseSeconds + 1));
    };
    for (auto& stand_in : stand_ins) {
        stand_in->AroundNextWrite(nullptr, stand_still);
    }
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), -1);
    for (auto& stand_in : stand_ins) {
        stand_in->Pass();
    }
    EXPECT_EQ(HeldInEtcd(), 3);
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), -1);  // a new lease, and still no seat free
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.2"), 1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);
}

// A member that answers HTTP but not as etcd, listed first, is a member that did not answer:
// the server joins and serves through the others. A write whose answer is not etcd's was
// sent all the same: it is found out, never sent again.
TEST_F(SeatPoolCase, OnlyEtcdsAnswersCount) {
    const struct {
        const char* what;
        int status;
        const char* body;
        bool writes_done;  // every member does the writes, then answers so
    } cases[] = {
        {"another server's page", 404, "<html><body>Not Found</body></html>", false},
        {"a plain 404", 404, "404 page not found", false},
        {"a JSON array", 200, "[]", false},
        {"cut JSON", 200, R"({"header":{"revision":"12","raft_te)", false},
        {"another service's JSON", 200, R"({"status":"ok"})", false},
        {"no leader", 503, kNoLeader, false},
        {"writes done, answered with a page", 200, "<html></html>", true},
        {"writes done, answered with cut JSON", 200, R"({"header":{"rev)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stand_ins = StandIns();
        std::vector<pool::Endpoint> members = {stand_ins[0]->endpoint()};
        if (c.writes_done) {
            members = Members(stand_ins);
            for (auto& stand_in : stand_ins) {
                stand_in->PassThenAnswer(c.status, c.body, true);
            }
        } else {
            stand_ins[0]->Answer(c.status, c.body);
            members.insert(members.end(), setting_.endpoints.begin() + 1, setting_.endpoints.end());
        }
        Events events;
        auto a = Server({{"CAM", 3}}, &events, "a", members);
        EXPECT_EQ(a->Take("CAM", "10.0.0.1"), 1);
        EXPECT_EQ(a->Take("CAM", "10.0.0.2"), 1);
        EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), 1);
        EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), -1);
        EXPECT_EQ(HeldByAddress(), (Holdings{{{"CAM", "10.0.0.2"}, 1}}));
        EXPECT_EQ(a->GiveBack("CAM", "10.0.0.2"), 1);
        EXPECT_EQ(HeldInEtcd(), 0);
        EXPECT_EQ(events.Count("cannot be reached"), 0);
    }
}

// Once no member decides, takes and give-backs are refused without a word to the cluster,
// and only the keep-alive thread's probe finds it back; the first request after that decides
// as usual. Each change is told once.
TEST_F(SeatPoolCase, RefusalsDoNotPileUpBehindALostQuorum) {
    auto stand_ins = StandIns();
    Events events;
    auto a = Server({{"CAM", 3}}, &events, "a", Members(stand_ins));
    ASSERT_EQ(a->Take("CAM", "10.0.0.1"), 1);
    for (auto& stand_in : stand_ins) {
        stand_in->Answer(503, kNoLeader);
    }
    EXPECT_EQ(a->Take("CAM", "10.0.0.2"), -1);
    ASSERT_EQ(events.Count("cannot be reached"), 1);
    // Every take and give-back reads the model's holdings first: count those reads.
    const std::string reads = pool::Base64(pool::PoolKeys(setting_.name).Held("CAM"));
    const auto asked = [&] {
        int count = 0;
        for (auto& stand_in : stand_ins) {
            count += stand_in->Received(reads);
        }
        return count;
    };
    const int before = asked();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a->Take("CAM", "10.0.0.2"), -1);
        EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), -1);
    }
    EXPECT_EQ(asked(), before);
    for (auto& stand_in : stand_ins) {
        stand_in->Pass();
    }
    ASSERT_TRUE(WaitFor(events, "can be reached again", 1));
    EXPECT_EQ(a->Take("CAM", "10.0.0.2"), 1);
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(events.Count("cannot be reached"), 1);
    EXPECT_EQ(events.Count("can be reached again"), 1);
}

// A server joins with a smaller count while more are held than it counts: it says what is
// held; the servers already in the pool say once that the pool's count fell below the
// holdings; takes are refused until the holdings fall below the count.
TEST_F(SeatPoolCase, ASmallerCountIsToldWithWhatIsHeld) {
    Events old_events;
    Events new_events;
    auto a = Server({{"CAM", 3}}, &old_events, "a");
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ASSERT_EQ(a->Take("CAM", address), 1);
    }
    auto b = Server({{"CAM", 1}}, &new_events, "b");
    EXPECT_EQ(new_events.Count("the pool counts the smallest: CAM: 1 here, 1 in the pool, 3 held"),
              1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.4"), -1);
    EXPECT_EQ(a->Take("CAM", "10.0.0.4"), -1);
    const std::string over = "the seat pool " + setting_.name +
                             " now counts fewer seats of CAM than are held: 1 in the pool, 3 "
                             "held; takes of it are refused until fewer than 1 are held";
    EXPECT_EQ(old_events.Count(over), 1);
    EXPECT_EQ(new_events.Count("now counts fewer seats"), 0);  // its joining said it
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.1"), 1);
    EXPECT_EQ(b->GiveBack("CAM", "10.0.0.2"), 1);
    EXPECT_EQ(b->Take("CAM", "10.0.0.4"), -1);  // one held of one
    EXPECT_EQ(a->GiveBack("CAM", "10.0.0.3"), 1);
    EXPECT_EQ(b->Take("CAM", "10.0.0.4"), 1);
    EXPECT_EQ(old_events.Count(over), 1);
}

}  // namespace
