// The service at its start when the machine's variable table cannot be read, or the model
// file it names cannot be used: it says which and why, and serves nothing, whatever the table
// may have configured (a model file, a seat policy that must not be skipped).
#include "service/service_runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "config/machine_env.h"
#include "platform/event_log.h"
#include "platform/machine_env.h"
#include "store/model_file.h"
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

// Whatever keeps the table from being read (a damaged line, a link to a file that is gone),
// the service tells it and serves nothing.
TEST(RuntimeTable, ATableThatCannotBeReadIsToldAndNothingIsServed) {
    const std::string table = platform::MachineEnvTableName();
    const std::string nowhere = qavtest::ScratchDir() + "no-such-table";
    const struct {
        const char* what;
        std::function<void(const std::string& saved)> make;
        std::string why;
    } cases[] = {
        {"a damaged line",
         [&](const std::string& saved) {
             qavtest::WriteFileBytes(table, saved + "QAV_LIN_POLICY\n");  // no variable
         },
         "damaged: a line is not NAME=VALUE or holds a bad escape"},
        {"a link to a file that is gone",
         [&](const std::string&) {
             std::remove(table.c_str());
             ASSERT_EQ(symlink(nowhere.c_str(), table.c_str()), 0);
         },
         "it is a link to " + nowhere + ", which is not there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", "/nowhere/models.lic"), 0);
        const std::string saved = qavtest::ReadFileBytes(table);
        c.make(saved);
        FakeServiceProcess process;
        FakeEventLog events;
        ServiceMain(0, nullptr);
        std::remove(table.c_str());
        qavtest::WriteFileBytes(table, saved);
        DeleteMachineEnvVar("QAV_LIN_LICENSE");
        EXPECT_EQ(process.init_calls, 0);
        ASSERT_FALSE(process.Reports().empty());
        EXPECT_EQ(process.Reports().back().dwCurrentState, platform::kServiceStopped);
        const std::vector<std::string> expected = {"QavlinServer: the machine variable table " +
                                                       table + " cannot be read (" + c.why +
                                                       "); no request is served.",
                                                   "QavlinServer Service stopped"};
        EXPECT_EQ(events.Texts(), expected);
        ExpectTypes(events, {platform::kEventError, platform::kEventInformation});
    }
}

// A model file that is there but cannot be used ends the run at once, with an event that says
// why, and the service never says it runs: a FIFO (which would block whoever opens it), a file
// too large to be a model file (read, it would keep the service starting for minutes). A
// missing one ends the run as always.
TEST(RuntimeTable, AModelFileThatCannotBeUsedIsToldAndEndsTheRun) {
    const std::string fifo = qavtest::ScratchDir() + "models.fifo";
    const std::string large = qavtest::ScratchDir() + "models-large.lic";
    const struct {
        const char* what;
        std::string path;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"a FIFO", fifo,
         [&] {
             std::remove(fifo.c_str());
             ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         },
         "not a regular file"},
        {"one byte past the limit", large,
         [&] {
             qavtest::WriteFileBytes(large, "INCREMENT MODEL=CAM CK=2\n");
             // Sparse: it takes no room on the disk.
             ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(kLongestModelFile + 1)), 0);
         },
         "larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", c.path), 0);
        FakeServiceProcess process;
        FakeEventLog events;
        ServiceMain(0, nullptr);  // returns: nothing waits on the FIFO, nothing reads 64 MiB
        DeleteMachineEnvVar("QAV_LIN_LICENSE");
        std::remove(c.path.c_str());
        for (const platform::ServiceStatus& status : process.Reports()) {
            EXPECT_NE(status.dwCurrentState, platform::kServiceRunning);
        }
        EXPECT_EQ(process.Reports().back().dwCurrentState, platform::kServiceStopped);
        const std::vector<std::string> expected = {"QavlinServer: the model file " + c.path +
                                                       " cannot be read (" + c.why +
                                                       "); no request is served.",
                                                   "QavlinServer Service stopped"};
        EXPECT_EQ(events.Texts(), expected);
        ExpectTypes(events, {platform::kEventError, platform::kEventInformation});
    }
}

}  // namespace
