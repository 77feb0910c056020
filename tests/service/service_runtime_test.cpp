/*
 * Runs ServiceMain and ServiceCtrlHandler against a fake service process and a fake event log.
 * Each test checks the status records reported, the events written and whether initialisation was
 * reached. QAV_LIN_LICENSE is deleted before and after each test, so every test starts, and leaves
 * the machine table, without a model path.
 */
#include "service/service_runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "config/machine_env.h"
#include "platform/machine_env.h"
#include "tests/service/fakes.h"
#include "tests/support/private_state.h"

namespace {

using platform::ServiceStatus;

// Builds an expected status record with 1 in dwControlsAccepted and every other field left at its
// default.
ServiceStatus Record(uint32_t type, uint32_t state) {
    ServiceStatus s;
    s.dwServiceType = type;
    s.dwCurrentState = state;
    s.dwControlsAccepted = 1;
    return s;
}

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override { DeleteMachineEnvVar("QAV_LIN_LICENSE"); }
    void TearDown() override { DeleteMachineEnvVar("QAV_LIN_LICENSE"); }
    FakeServiceProcess process;
    FakeEventLog events;
};

// A service that cannot serve never says it runs: it starts, says why it cannot serve, and
// stops.
TEST_F(RuntimeTest, WithoutAModelPathItSaysSoAndNeverReportsRunning) {
    ServiceMain(0, nullptr);
    ASSERT_EQ(process.Reports().size(), 2u);
    // Only the start-pending record carries a 30000 ms wait hint; 0x110 is the type the info test
    // shows for a running service.
    ServiceStatus starting = Record(0x110, 2);
    starting.dwWaitHint = 30000;
    EXPECT_EQ(process.Reports()[0], starting);
    EXPECT_EQ(process.Reports()[1], Record(0x110, 1));
    // Without a path, initialisation is never reached.
    EXPECT_EQ(process.init_calls, 0);
    const std::vector<std::string> expected = {
        "QavlinServer: no model file is configured: the machine variable QAV_LIN_LICENSE is not "
        "set in " +
            platform::MachineEnvTableName() + "; no request is served.",
        "QavlinServer Service stopped"};
    EXPECT_EQ(events.Texts(), expected);
    // ServiceMain fills the service name itself; this test never calls FillServiceName.
    EXPECT_STREQ(g_szServiceName, "QavlinServer");
}

TEST_F(RuntimeTest, ModelFileThatCannotBeOpenedEndsTheRunTheSameWay) {
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", qavtest::ScratchDir() + "missing.lic"), 0);
    ServiceMain(0, nullptr);
    ASSERT_EQ(process.Reports().size(), 2u);
    EXPECT_EQ(process.Reports()[0].dwCurrentState, 2u);
    EXPECT_EQ(process.Reports()[1].dwCurrentState, 1u);
    // A path that is set but missing reaches initialisation once, and the run ends with only the
    // stopped event and no error text.
    EXPECT_EQ(process.init_calls, 1);
    EXPECT_EQ(events.Texts(), std::vector<std::string>{"QavlinServer Service stopped"});
}

TEST_F(RuntimeTest, WithoutAControlHandlerNothingIsReported) {
    // A zero handler handle makes ServiceMain return before it reports or logs anything.
    process.handler_handle = 0;
    ServiceMain(0, nullptr);
    EXPECT_TRUE(process.Reports().empty());
    EXPECT_TRUE(events.Texts().empty());
}

TEST_F(RuntimeTest, StopControlReportsStoppedAtOnceAndInterrogateRepeatsTheRecord) {
    ServiceMain(0, nullptr);
    ASSERT_FALSE(process.Reports().empty());
    const ServiceStatus last = process.Reports().back();
    process.ClearReports();
    // Control 4 repeats the last record unchanged, and control 1 reports stopped at once.
    ServiceCtrlHandler(4);
    ServiceCtrlHandler(2);  // pause: not accepted, nothing happens
    ServiceCtrlHandler(1);
    ASSERT_EQ(process.Reports().size(), 2u);
    EXPECT_EQ(process.Reports()[0], last);
    EXPECT_EQ(process.Reports()[1], Record(0x110, 1));
}

TEST_F(RuntimeTest, EventTextsAreCutAt255Characters) {
    // ReportServiceEvent is called directly here, so the name must be filled first.
    FillServiceName();
    // Of 300 characters passed in, only the first 255 are kept.
    ReportServiceEvent("%s", std::string(300, 'x').c_str());
    ASSERT_EQ(events.Texts().size(), 1u);
    EXPECT_EQ(events.Texts()[0], std::string(255, 'x'));
}

}  // namespace
