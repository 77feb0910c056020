// `now` asks the service manager whether the server runs. The Linux stand-in is the real
// manager there: an installed service without a process is stopped.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "tests/support/standin_service.h"
#include "tests/usage/log_text.h"
#include "usage/views/now_view.h"

namespace {

// Returns the named model's in_use from the replay, or -1 when the model is absent, so a missing
// model fails the comparison instead of reading past the list.
int64_t InUse(const usage::NowSummary& summary, const std::string& model) {
    for (const usage::ModelUsage& usage : summary.replay.models()) {
        if (usage.name == model) {
            return usage.in_use;
        }
    }
    return -1;
}

TEST(NowService, AStoppedServiceHoldsNoSeatsAndAnUnknownOneSaysSo) {
    // An installed service with no process, under a scratch root, which the service manager
    // reports as stopped.
    const qavtest::StoppedService service(qavtest::ScratchDir() + "now_service_root",
                                          "QavlinServer");
    ASSERT_TRUE(service.installed());
    const std::string log = qavtest::ScratchDir() + "now_service.log";
    qavtest::WriteFileBytes(
        log, qavtest::StartupBlockText("2026-12-08-Tue09:30:00", {{"CAM", 2}, {"CAE", 1}}) +
                 qavtest::RequestLineText("10.0.0.1", '+', "CAM", true));

    usage::NowSummary stopped;
    // The arguments are log path, model file (empty here) and service name; an empty message means
    // the summary succeeded.
    ASSERT_EQ(usage::SummariseNow({log, "", "QavlinServer"}, stopped).message, "");
    EXPECT_EQ(stopped.service.state, usage::ServiceState::kStopped);
    EXPECT_EQ(InUse(stopped, "CAM"), 0);
    EXPECT_EQ(stopped.replay.models().at(0).taken, 1);  // what the run did stays
    // The client's held seats are cleared as well as the model's count.
    EXPECT_EQ(stopped.replay.Clients().at(0).Held(0), 0);
    const std::string table = usage::NowTable(stopped);
    EXPECT_EQ(table.rfind("Stopped: the service QavlinServer is stopped (it stopped after ", 0), 0u)
        << table;
    EXPECT_NE(usage::NowJson(stopped).find("\"state\": \"stopped\", \"stopped_after\": \""),
              std::string::npos);

    // A service that is not installed (removed, say) is not running either: it holds no
    // seats, and says why.
    usage::NowSummary removed;
    // OtherServer is not installed, so it reads as stopped, and the note says so instead of giving
    // a stop time.
    ASSERT_EQ(usage::SummariseNow({log, "", "OtherServer"}, removed).message, "");
    EXPECT_EQ(removed.service.state, usage::ServiceState::kStopped);
    EXPECT_EQ(InUse(removed, "CAM"), 0);
    EXPECT_EQ(usage::NowTable(removed).rfind("Stopped: the service OtherServer is not installed "
                                             "on this machine: it holds no seats.\n",
                                             0),
              0u)
        << usage::NowTable(removed);
    EXPECT_NE(usage::NowJson(removed).find("\"state\": \"stopped\", \"why\": \"the service "
                                           "OtherServer is not installed on this machine\""),
              std::string::npos)
        << usage::NowJson(removed);

    // No service to ask: the log's rule holds.
    usage::NowSummary unknown;
    // With an empty service name nothing is asked, so the state is unknown and CAM keeps the log's
    // 1 seat in use.
    ASSERT_EQ(usage::SummariseNow({log, "", ""}, unknown).message, "");
    EXPECT_EQ(unknown.service.state, usage::ServiceState::kUnknown);
    EXPECT_EQ(InUse(unknown, "CAM"), 1);
    EXPECT_NE(usage::NowTable(unknown).find("State unknown: no service is named; seats are shown "
                                            "as the log leaves them."),
              std::string::npos);
    EXPECT_NE(usage::NowJson(unknown).find("\"state\": \"unknown\", \"why\": "), std::string::npos);
}

}  // namespace
