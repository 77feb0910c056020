#include "server/policy_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/codec.h"
#include "config/lic_para.h"
#include "config/machine_env.h"
#include "platform/net.h"
#include "server/request.h"
#include "server/shared_seats.h"
#include "tests/server/server_fixture.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/private_state.h"

namespace {

// CAM has 3 seats, CAE 2, VIEWER 5.
CReadLicense Store() {
    CReadLicense store;
    for (const auto& entry :
         {std::make_pair("CAM", 3u), std::make_pair("CAE", 2u), std::make_pair("VIEWER", 5u)}) {
        _Model model;
        model.strName = entry.first;
        model.nSeatCount = model.nAvailable = entry.second;
        store.AddModel(model);
    }
    return store;
}

// A look by the policy's thread, then a request: the version made ready is taken.
void Look(PolicyGate& gate) {
    gate.LookOnce();
    gate.TakeNewVersion();
}

// What `qavpolicy apply` records: the version the file holds now.
void Apply(const std::string& path) {
    ASSERT_EQ(SetMachineEnvVar(kPolicyAppliedVar,
                               qav::policy::VersionStamp(qavtest::ReadFileBytes(path))),
              0);
}

const char kPolicy[] =
    "GROUP design 10.0.1.0/24\n"
    "GROUP guests 10.0.9.0/24\n"
    "GROUP night 10.0.1.128/25\n"
    "ALLOW MODEL=CAE GROUPS=design\n"
    "DENY MODEL=* GROUPS=guests\n"
    "LIMIT MODEL=VIEWER PER_CLIENT=1\n"
    "RESERVE MODEL=CAM GROUP=night SEATS=1\n";

class PolicyGateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DeleteMachineEnvVar(kPolicyAppliedVar);
        path_ = qavtest::ScratchDir() + "policy_gate_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        qavtest::WriteFileBytes(path_, kPolicy);
        std::string why;
        ASSERT_TRUE(gate_.Load(path_, why)) << why;
    }
    void TearDown() override { DeleteMachineEnvVar(kPolicyAppliedVar); }

    // "+CAM" or "-CAM" by `address`: the reply the client gets. Between two requests the
    // server takes a version made ready, as here.
    std::string Ask(const std::string& address, const std::string& what) {
        gate_.TakeNewVersion();
        const std::string request = what.substr(0, 1) + "0123456789" + what.substr(1);
        return HandleRequest(store_, qav::EncodeText(request), &gate_, address).reply;
    }

    std::string path_;
    std::vector<std::string> events_;
    PolicyGate gate_{[this](const std::string& text) { events_.push_back(text); }};
    CReadLicense store_ = Store();
};

// Each request in turn, with the reply it gets: a refusal by the policy is answered as one
// with no seat free.
TEST_F(PolicyGateTest, RequestsAreDecidedAsThePolicySays) {
    const struct {
        const char* address;
        const char* request;
        const char* reply;
    } steps[] = {
        {"10.0.9.4", "+VIEWER", "errorVIEWER"},  // guests get nothing
        {"10.0.9.4", "-VIEWER", "errorVIEWER"},  // a give-back is the store's to refuse
        {"10.0.2.1", "+CAE", "errorCAE"},        // only design takes CAE
        {"10.0.1.5", "+CAE", "+CAE+"},          {"10.0.2.1", "+VIEWER", "+VIEWER+"},
        {"10.0.2.1", "+VIEWER", "errorVIEWER"},  // one VIEWER each
        {"10.0.2.2", "+VIEWER", "+VIEWER+"},    {"10.0.2.1", "-VIEWER", "-VIEWER-"},
        {"10.0.2.1", "+VIEWER", "+VIEWER+"},  // held again after giving back
        {"10.0.2.1", "+CAM", "+CAM+"},          {"10.0.2.1", "+CAM", "+CAM+"},
        {"10.0.2.1", "+CAM", "errorCAM"},    // the last seat is kept for the night shift
        {"10.0.1.200", "+CAM", "+CAM+"},     // which takes it
        {"10.0.1.201", "+CAM", "errorCAM"},  // no seat free
        {"10.0.2.9", "+NOPE", "errorNOPE"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Ask(step.address, step.request), step.reply)
            << step.address << " " << step.request;
    }
    EXPECT_EQ(gate_.Held("10.0.2.1", "VIEWER"), 1);
    EXPECT_EQ(gate_.Held("10.0.2.1", "CAM"), 2);
    EXPECT_EQ(gate_.Held("10.0.1.200", "CAM"), 1);
    EXPECT_TRUE(events_.empty());
}

// A give-back is charged to the address that gives it: one that holds none is refused, so
// nobody frees another's seat, a reservation cannot be voided from outside, and a cap is
// never locked by someone else's give-backs.
TEST_F(PolicyGateTest, AGiveBackIsRefusedToAnAddressThatHoldsNone) {
    EXPECT_EQ(Ask("10.0.2.1", "+VIEWER"), "+VIEWER+");
    EXPECT_EQ(Ask("10.0.2.2", "-VIEWER"), "errorVIEWER");  // a seat is in use, but not its own
    EXPECT_EQ(Ask("10.0.2.3", "-VIEWER"), "errorVIEWER");
    EXPECT_EQ(store_.GetAvailable("VIEWER"), 4);
    EXPECT_EQ(Ask("10.0.2.1", "+VIEWER"), "errorVIEWER");  // still holds its own
    EXPECT_EQ(Ask("10.0.2.1", "-VIEWER"), "-VIEWER-");
    EXPECT_EQ(Ask("10.0.2.1", "+VIEWER"), "+VIEWER+");  // and may take it again

    // The night shift's kept seat stays kept whatever outsiders give back.
    EXPECT_EQ(Ask("10.0.1.130", "+CAM"), "+CAM+");
    EXPECT_EQ(Ask("10.0.2.9", "-CAM"), "errorCAM");
    EXPECT_EQ(gate_.Held("10.0.1.130", "CAM"), 1);
    EXPECT_EQ(Ask("10.0.2.9", "+CAM"), "+CAM+");
    EXPECT_EQ(Ask("10.0.2.9", "+CAM"), "+CAM+");  // the reservation is met: the last is free
}

// Random takes and give-backs from random addresses under the policy: at every step each
// address holds what its own granted takes less its own granted give-backs say, the store's
// seats in use are the sum of what the addresses hold, and the gate's decision is the one the
// rules give for those counts (as qavpolicy explain computes it).
// Seats kept by other servers as well: a plain count per model, as a pool would keep them.
class CountedSeats : public SharedSeats {
  public:
    void Open(const std::vector<SharedModel>& models, int) override {
        for (const SharedModel& model : models) {
            seats_[model.name] = model.seats;
        }
    }
    int Take(const std::string& model, const std::string&,
             const std::function<bool(int64_t free_seats)>& may) override {
        asked_.push_back(model);
        const int64_t free_seats = seats_[model] - held_[model];
        if (free_seats < 1 || (may && !may(free_seats))) {
            return -1;
        }
        ++held_[model];
        return 1;
    }
    int GiveBack(const std::string& model, const std::string&) override {
        asked_.push_back(model);
        return held_[model] > 0 ? (--held_[model], 1) : -1;
    }
    std::map<std::string, int64_t> seats_;
    std::map<std::string, int64_t> held_;  // by every server
    std::vector<std::string> asked_;
};

// With seats shared with other servers, the policy decides from the seats free everywhere,
// and only models of this server's own table are asked for.
TEST_F(PolicyGateTest, SharedSeatsAreDecidedWithThePoolsFreeSeats) {
    CountedSeats shared;
    shared.Open({{"CAM", 3}, {"VIEWER", 5}}, 0);
    shared.held_["CAM"] = 1;  // through another server
    const auto ask = [&](const std::string& address, const std::string& what) {
        const std::string request = what.substr(0, 1) + "0123456789" + what.substr(1);
        return HandleRequest(store_, qav::EncodeText(request), &gate_, address, {}, &shared).reply;
    };
    EXPECT_EQ(ask("10.0.2.1", "+CAM"), "+CAM+");
    EXPECT_EQ(ask("10.0.2.1", "+CAM"), "errorCAM");  // the last free one is the night shift's
    EXPECT_EQ(ask("10.0.1.200", "+CAM"), "+CAM+");
    EXPECT_EQ(shared.held_["CAM"], 3);
    EXPECT_EQ(store_.GetAvailable("CAM"), 3);        // this server's own counts are not used
    EXPECT_EQ(ask("10.0.2.9", "-CAM"), "errorCAM");  // it holds none through this server
    EXPECT_EQ(ask("10.0.2.1", "-CAM"), "-CAM-");
    EXPECT_EQ(shared.held_["CAM"], 2);

    shared.asked_.clear();
    EXPECT_EQ(ask("10.0.2.1", "+NOPE"), "errorNOPE");
    EXPECT_EQ(ask("10.0.2.1", "-NOPE"), "errorNOPE");
    EXPECT_TRUE(shared.asked_.empty());  // not a model of this server's table

    // A take whose answer could not be sent goes back to the pool.
    RequestOutcome took = HandleRequest(store_, qav::EncodeText("+0123456789VIEWER"), &gate_,
                                        "10.0.2.1", {}, &shared);
    ASSERT_TRUE(took.success);
    UndoTake(store_, took, &gate_, "10.0.2.1", &shared);
    EXPECT_EQ(shared.held_["VIEWER"], 0);
    EXPECT_EQ(gate_.Held("10.0.2.1", "VIEWER"), 0);
}

TEST_F(PolicyGateTest, CountsFollowEachAddresssOwnRequests) {
    const char* addresses[] = {"10.0.1.5", "10.0.1.130", "10.0.1.200", "10.0.2.1",
                               "10.0.2.2", "10.0.9.4",   "10.0.9.5"};
    const char* models[] = {"CAM", "CAE", "VIEWER"};
    std::map<std::pair<std::string, std::string>, int64_t> own;
    uint32_t random = 2026;
    for (int step = 0; step < 5000; ++step) {
        random = random * 1103515245u + 12345u;
        const std::string address = addresses[(random >> 8) % 7];
        const std::string model = models[(random >> 16) % 3];
        const bool take = (random >> 24) % 2 == 0;
        if (take) {
            qav::policy::Holdings holdings;
            holdings.held = gate_.Held(address, model);
            holdings.group_held = gate_.GroupHeld(model);
            holdings.free_seats = store_.GetAvailable(model);
            uint32_t ip = 0;
            ASSERT_TRUE(qav::policy::ParseAddress(address, ip));
            const bool rules_allow =
                qav::policy::DecideTake(gate_.policy(), ip, model, holdings).allowed;
            ASSERT_EQ(gate_.MayTake(address, model, holdings.free_seats), rules_allow)
                << "step " << step;
        }
        const std::string reply = Ask(address, (take ? "+" : "-") + model);
        if (reply[0] != 'e') {
            own[{address, model}] += take ? 1 : -1;
        }
        int64_t in_use = 0;
        for (const char* each : addresses) {
            const int64_t held = own[{each, model}];
            ASSERT_GE(held, 0) << "step " << step;
            ASSERT_EQ(gate_.Held(each, model), held) << each << " " << model << " step " << step;
            in_use += held;
        }
        ASSERT_EQ(store_.GetSeatCount(model) - store_.GetAvailable(model), in_use)
            << model << " step " << step;
        static const std::unordered_map<int, int64_t> kNoGroups;
        const auto* groups = gate_.GroupHeld(model);
        for (const auto& group : groups != nullptr ? *groups : kNoGroups) {
            int64_t members = 0;
            for (const char* each : addresses) {
                uint32_t ip = 0;
                qav::policy::ParseAddress(each, ip);
                members += gate_.policy().InGroup(group.first, ip) ? own[{each, model}] : 0;
            }
            ASSERT_EQ(group.second, members) << "group " << group.first << " step " << step;
        }
    }
}

// A changed file comes into force only once it is applied, and then at the next request; a
// change not applied is told once, and the policy read before decides meanwhile.
TEST_F(PolicyGateTest, AChangeComesIntoForceOnlyOnceApplied) {
    EXPECT_EQ(Ask("10.0.9.4", "+VIEWER"), "errorVIEWER");  // guests get nothing
    qavtest::WriteFileBytes(path_, "GROUP guests 10.0.9.0/24\nDENY MODEL=CAM GROUPS=guests\n");
    Look(gate_);
    Look(gate_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "the seat policy " + path_ +
                              " changed; it is not in force until it is applied (qavpolicy "
                              "apply), and the policy read before stays in force until then");
    EXPECT_EQ(Ask("10.0.9.4", "+VIEWER"), "errorVIEWER");

    Apply(path_);
    gate_.LookOnce();
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1], "the seat policy " + path_ + " changed: 1 groups, 1 rules in force");
    EXPECT_EQ(Ask("10.0.9.4", "+VIEWER"), "+VIEWER+");  // the first request after it
    EXPECT_EQ(Ask("10.0.9.4", "+CAM"), "errorCAM");
    Look(gate_);
    EXPECT_EQ(events_.size(), 2u);
}

// Whatever the pace of a writer (an editor that empties the file and writes it again, a script
// writing in pieces, each looked at as often as the policy's thread likes), no version being
// written is ever in force, nor one changed after it was applied; only the version applied.
TEST_F(PolicyGateTest, AVersionBeingWrittenIsNeverInForceWhateverThePace) {
    const std::string next = "GROUP guests 10.0.9.0/24\nDENY MODEL=VIEWER GROUPS=guests\n";
    for (const std::string& written :
         {std::string(), next.substr(0, 20), next.substr(0, 25), next}) {
        qavtest::WriteFileBytes(path_, written);
        for (int look = 0; look < 3; ++look) {
            Look(gate_);
            EXPECT_EQ(Ask("10.0.9.4", "+CAM"), "errorCAM") << "written: " << written;
            EXPECT_EQ(gate_.policy().rules.size(), 4u);
        }
    }
    Apply(path_);
    Look(gate_);
    EXPECT_EQ(Ask("10.0.9.4", "+CAM"), "+CAM+");
    EXPECT_EQ(Ask("10.0.9.4", "-CAM"), "-CAM-");
    // Changed in place after it was applied: not the version applied.
    qavtest::WriteFileBytes(path_, next + "DENY MODEL=CAM GROUPS=guests\n");
    Look(gate_);
    Look(gate_);
    EXPECT_EQ(Ask("10.0.9.4", "+CAM"), "+CAM+");
    EXPECT_EQ(gate_.policy().rules.size(), 1u);
}

// A version applied that cannot be used (applied by another tool, or a file the server cannot
// open) leaves the policy in force and is told once, and so is the good version after it.
TEST_F(PolicyGateTest, AnAppliedVersionThatCannotBeUsedKeepsThePolicyInForce) {
    qavtest::WriteFileBytes(path_,
                            "GROUP guests 10.0.9.0/24\nDENY MODEL=CAM GROUPS=guests\n"
                            "DENY MODEL=CAE GROUPS=nobody\n");
    Apply(path_);
    Look(gate_);
    Look(gate_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "the seat policy " + path_ +
                              " changed and cannot be used (line 3: no group \"nobody\" is "
                              "defined above this line); the policy read before stays in force");
    EXPECT_EQ(Ask("10.0.9.4", "+VIEWER"), "errorVIEWER");  // the old policy still denies

    qavtest::WriteFileBytes(path_, "GROUP guests 10.0.9.0/24\nDENY MODEL=CAM GROUPS=guests\n");
    Apply(path_);
    Look(gate_);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1],
              "the seat policy " + path_ + " can be used again: 1 groups, 1 rules in force");
    EXPECT_EQ(Ask("10.0.9.4", "+VIEWER"), "+VIEWER+");
    EXPECT_EQ(Ask("10.0.9.4", "+CAM"), "errorCAM");

    std::remove(path_.c_str());
    Look(gate_);
    Look(gate_);
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[2], "the seat policy " + path_ +
                              " changed and cannot be used (it cannot be opened); the policy "
                              "read before stays in force");
    EXPECT_EQ(Ask("10.0.9.4", "+CAM"), "errorCAM");
}

// The version replaced is freed by the policy's thread at its next look, never by the request
// that put the new one in force: freeing a large policy takes time no request should wait.
TEST_F(PolicyGateTest, TheVersionReplacedIsFreedOffTheServingThread) {
    const std::weak_ptr<const void> first = gate_.in_force();
    qavtest::WriteFileBytes(path_, "GROUP guests 10.0.9.0/24\nDENY MODEL=CAM GROUPS=guests\n");
    Apply(path_);
    gate_.LookOnce();
    gate_.TakeNewVersion();  // as between two requests
    EXPECT_EQ(gate_.policy().rules.size(), 1u);
    EXPECT_FALSE(first.expired()) << "freed by the serving thread";
    gate_.LookOnce();
    EXPECT_TRUE(first.expired()) << "never freed";
}

// Rules naming a model the model file lacks apply to nothing: said once the models are
// known, and again for each new version that still names one.
TEST_F(PolicyGateTest, RulesOfModelsTheModelFileLacksAreReported) {
    qavtest::WriteFileBytes(path_,
                            "GROUP a 10.0.0.0/8\nDENY MODEL=cad GROUPS=a\n"
                            "DENY MODEL=cam GROUPS=a\nDENY MODEL=Plotter GROUPS=a\n");
    PolicyGate gate([this](const std::string& text) { events_.push_back(text); });
    std::string why;
    ASSERT_TRUE(gate.Load(path_, why)) << why;
    EXPECT_TRUE(events_.empty());  // the models are not known yet
    gate.KnowModels(store_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "the seat policy " + path_ +
                              " names models the model file does not hold, whose rules apply to "
                              "nothing: line 2 (CAD), line 4 (PLOTTER)");
    EXPECT_EQ(HandleRequest(store_, qav::EncodeText("+0123456789CAM"), &gate, "10.1.1.1").reply,
              "errorCAM");  // "cam" is CAM

    qavtest::WriteFileBytes(path_, "GROUP a 10.0.0.0/8\nDENY MODEL=cae GROUPS=a\n");
    Apply(path_);
    Look(gate);
    ASSERT_EQ(events_.size(), 2u);  // a good version: changed, and no unknown model
    EXPECT_NE(events_[1].find(" changed: 1 groups, 1 rules in force"), std::string::npos);
}

// The policy's own thread looks whether requests come or not: after a quiet spell, the first
// request is decided by the version applied meanwhile, not by the one it replaced.
TEST(PolicyGateThread, AfterAQuietSpellTheFirstRequestIsDecidedByTheVersionApplied) {
    DeleteMachineEnvVar(kPolicyAppliedVar);
    const std::string path = qavtest::ScratchDir() + "policy_gate_thread.txt";
    qavtest::WriteFileBytes(path, "GROUP here 127.0.0.0/8\nDENY MODEL=CAM GROUPS=here\n");
    std::atomic<int> changed{0};
    PolicyGate gate([&changed](const std::string& text) {
        changed += text.find(" changed: ") != std::string::npos ? 1 : 0;
    });
    std::string why;
    ASSERT_TRUE(gate.Load(path, why)) << why;
    gate.Watch();
    {
        qavtest::RunningServer server("INCREMENT MODEL=CAM CK=2\n", 5000,
                                      [&gate](ServeOptions& options) { options.policy = &gate; });
        const auto take = [&server] {
            return qav::DecodeText(qavtest::Exchange(server.port(), qavtest::Encoded('+', "CAM")));
        };
        EXPECT_EQ(take(), "errorCAM");
        qavtest::WriteFileBytes(path, "GROUP here 127.0.0.0/8\nDENY MODEL=CAE GROUPS=here\n");
        Apply(path);
        // No request comes meanwhile: only the policy's own thread can see it.
        ASSERT_TRUE(qavtest::Eventually([&changed] { return changed > 0; }));
        ASSERT_EQ(changed, 1);
        EXPECT_EQ(take(), "+CAM+");
    }
    DeleteMachineEnvVar(kPolicyAppliedVar);
}

// A policy that cannot be used at the start is never served with: the caller is told why.
TEST_F(PolicyGateTest, AFileThatCannotBeUsedIsRefusedWithItsReason) {
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {"GROUP a 10.0.0.1\nLIMIT MODEL=CAM GROUP=a MAX=x\n", "line 2: MAX= wants a whole"},
        {std::string(qav::policy::kLongestPolicyFile + 1, '#'), "it is larger than"},
    };
    for (const auto& c : cases) {
        qavtest::WriteFileBytes(path_, c.text);
        PolicyGate gate([](const std::string&) {});
        std::string why;
        EXPECT_FALSE(gate.Load(path_, why));
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    PolicyGate gate([](const std::string&) {});
    std::string why;
    EXPECT_FALSE(gate.Load(qavtest::ScratchDir(), why));  // a folder
    EXPECT_EQ(why, "it is not a regular file");
    EXPECT_FALSE(gate.Load(path_ + ".missing", why));
    EXPECT_EQ(why, "it cannot be opened");
}

}  // namespace
