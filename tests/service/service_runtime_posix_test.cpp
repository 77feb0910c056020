// The service at its start when the machine's variable table cannot be read: it says which
// table and why, and serves nothing, whatever the table may have configured (a model file, a
// seat policy that must not be skipped).
#include "service/service_runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/machine_env.h"
#include "platform/event_log.h"
#include "platform/machine_env.h"
#include "tests/service/fakes.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

// Why nothing is served is an error (the journal's priority 3); the closing event is not.
void ExpectTypes(FakeEventLog& events, const std::vector<uint16_t>& expected) {
    std::vector<uint16_t> types;
    for (const platform::Event& event : events.Events()) {
        types.push_back(event.type);
    }
    EXPECT_EQ(types, expected);
}

TEST(RuntimeTable, ATableThatCannotBeReadIsToldAndNothingIsServed) {
    const std::string table = platform::MachineEnvTableName();
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", "/nowhere/models.lic"), 0);
    const std::string saved = qavtest::ReadFileBytes(table);
    qavtest::WriteFileBytes(table, saved + "QAV_LIN_POLICY\n");  // a line that is no variable
    FakeServiceProcess process;
    FakeEventLog events;
    ServiceMain(0, nullptr);
    qavtest::WriteFileBytes(table, saved);
    DeleteMachineEnvVar("QAV_LIN_LICENSE");
    EXPECT_EQ(process.init_calls, 0);
    ASSERT_FALSE(process.Reports().empty());
    EXPECT_EQ(process.Reports().back().dwCurrentState, platform::kServiceStopped);
    const std::vector<std::string> expected = {
        "QavlinServer: the machine variable table " + table +
            " cannot be read (damaged: a line is not NAME=VALUE or holds a bad escape); no "
            "request is served.",
        "QavlinServer Service stopped"};
    EXPECT_EQ(events.Texts(), expected);
    ExpectTypes(events, {platform::kEventError, platform::kEventInformation});
}

// A model file that is there but is no regular file (a FIFO, which would block whoever opens
// it) ends the run at once, with an event that says why; a missing one ends it as always.
TEST(RuntimeTable, AModelFileThatIsNoRegularFileIsToldAndEndsTheRun) {
    const std::string fifo = qavtest::ScratchDir() + "models.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", fifo), 0);
    FakeServiceProcess process;
    FakeEventLog events;
    ServiceMain(0, nullptr);  // returns: nothing waits on the FIFO
    DeleteMachineEnvVar("QAV_LIN_LICENSE");
    std::remove(fifo.c_str());
    EXPECT_EQ(process.Reports().back().dwCurrentState, platform::kServiceStopped);
    const std::vector<std::string> expected = {
        "QavlinServer: the model file " + fifo +
            " cannot be read (not a regular file); no request is served.",
        "QavlinServer Service stopped"};
    EXPECT_EQ(events.Texts(), expected);
    ExpectTypes(events, {platform::kEventError, platform::kEventInformation});
}

}  // namespace
