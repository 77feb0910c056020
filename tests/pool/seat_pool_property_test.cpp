// Random takes and give-backs from random client addresses through random servers of one
// pool on a real etcd cluster, with some writes answered late (done at once, their answer
// past the client's time). At every step what etcd holds for each address is what that
// address was granted less what it gave back, a take is granted exactly when the pool has a
// seat of the model free, and a give-back exactly when the address holds one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>

#include "pool/seat_pool.h"
#include "tests/pool/pool_case.h"

namespace {

using namespace std::chrono_literals;
using pooltest::Holdings;
using pooltest::PoolCase;

using SeatPoolProperty = PoolCase;

// A member that answers late is one whose answer comes after the server's time for one
// member, pool::Timing's 1 s. The servers keep that timing: a shorter one made real answers
// through a stand-in late under the thread sanitizer on a loaded machine, so the cases asked
// more of the machine than the server itself does.
constexpr auto kLate = 1200ms;

TEST_F(SeatPoolProperty, HoldingsFollowEachAddresssGrantsAndGiveBacks) {
    const std::map<std::string, int64_t> seats = {{"CAM", 3}, {"CAE", 2}};
    const std::vector<SharedModel> table = {{"CAM", 3}, {"CAE", 2}};
    const char* addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3",
                               "10.0.0.4", "10.0.0.5", "10.0.0.6"};
    auto stand_ins = StandIns();
    std::vector<pool::Endpoint> members = Members(stand_ins);
    std::vector<std::unique_ptr<pool::SeatPool>> servers;
    for (int i = 0; i < 3; ++i) {
        // Each server asks another member first.
        std::rotate(members.begin(), members.begin() + 1, members.end());
        servers.push_back(Server(table, nullptr, "s" + std::to_string(i), members));
    }
    std::mt19937 random(2026);  // the same steps in every run
    Holdings expected;
    int late = 0;
    for (int step = 0; step < 100; ++step) {
        const std::string model = random() % 2 == 0 ? "CAM" : "CAE";
        const std::string address = addresses[random() % 6];
        pool::SeatPool& server = *servers[random() % servers.size()];
        const bool take = random() % 2 == 0;
        if (random() % 10 == 0) {
            for (auto& stand_in : stand_ins) {
                stand_in->LateNextWrite(kLate);  // whichever member the server asks
            }
            ++late;
        }
        int64_t held = 0;
        for (const auto& each : expected) {
            held += each.first.first == model ? each.second : 0;
        }
        const auto key = std::make_pair(model, address);
        if (take) {
            const int result = server.Take(model, address);
            ASSERT_EQ(result, held < seats.at(model) ? 1 : -1) << "step " << step;
            expected[key] += result == 1 ? 1 : 0;
        } else {
            const int result = server.GiveBack(model, address);
            ASSERT_EQ(result, expected[key] > 0 ? 1 : -1) << "step " << step;
            expected[key] -= result == 1 ? 1 : 0;
        }
        for (auto& stand_in : stand_ins) {
            stand_in->Pass();
        }
        Holdings nonzero;
        for (const auto& each : expected) {
            if (each.second != 0) {
                nonzero.insert(each);
            }
        }
        ASSERT_EQ(HeldByAddress(), nonzero) << "step " << step;
    }
    EXPECT_GE(late, 5);
}

}  // namespace
