#include "server/activity_log.h"

#include "common/log_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "common/text.h"
#include "config/machine_env.h"
#include "platform/host.h"
#include "tests/service/fakes.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

const char kBanner[] =
    "/********************************************************************************/\n"
    "/********http://qavlin.example.com/                                      ********/\n"
    "/********Qavlin Server Team                                              ********/\n"
    "/********If need some help, please send this file to qavlin@example.com  ********/\n"
    "/********************************************************************************/\n"
    "\n\n";

_Model MakeModel(const std::string& name, uint32_t seats) {
    _Model model;
    model.strName = name;
    model.nSeatCount = model.nAvailable = seats;
    return model;
}

class ActivityLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = qavtest::ScratchDir() + "activity_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        std::remove(path_.c_str());
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", " " + path_ + "\t"), 0);
    }
    void TearDown() override {
        DeleteMachineEnvVar("QAV_LIN_LOGFILE");
        DeleteMachineEnvVar("QAV_LIN_LOGKEEP");
    }

    // The log with native line ends turned back into "\n", after checking that every line
    // ends the native way.
    std::string Log() const {
        const std::string bytes = qavtest::ReadFileBytes(path_);
        std::string text;
        const std::string end = qavtest::NativeLineEnd();
        for (size_t i = 0; i < bytes.size();) {
            if (bytes.compare(i, end.size(), end) == 0) {
                text += '\n';
                i += end.size();
            } else {
                EXPECT_NE(bytes[i], '\n') << "a line end that is not the platform's";
                text += bytes[i++];
            }
        }
        return text;
    }

    std::string path_;
};

TEST_F(ActivityLogTest, StartupBlockEmptiesTheFileAndListsTheModels) {
    qavtest::WriteFileBytes(path_, "old run\n");
    CReadLicense store;
    store.AddModel(MakeModel("CAM", 5));
    store.AddModel(MakeModel("A_MODEL_NAME_OF_24_CHARS", static_cast<uint32_t>(-1)));
    WriteLogEvent(store, LOG_STARTUP);

    const std::string log = Log();
    ASSERT_EQ(log.compare(0, sizeof kBanner - 1, kBanner), 0) << log;
    const std::string host_lines = "computer name : " + platform::ComputerName() +
                                   "\nuser name     : " + platform::UserName() +
                                   "\ncurrent time  : ";
    const std::string rest = log.substr(sizeof kBanner - 1);
    ASSERT_EQ(rest.compare(0, host_lines.size(), host_lines), 0) << rest;
    const std::string after_host = rest.substr(host_lines.size());
    EXPECT_TRUE(std::regex_match(
        after_host.substr(0, 23),
        std::regex(R"(\d{4}-\d\d-\d\d-(Mon|Tue|Wed|Thu|Fri|Sat|Sun)\d\d:\d\d:\d\d\n)")))
        << after_host;
    EXPECT_EQ(after_host.substr(23),
              "\n\n"
              "       Model Name  :                 CAM                   5\n"
              "       Model Name  :A_MODEL_NAME_OF_24_CHARS                  -1\n"
              "\n\n");
}

TEST_F(ActivityLogTest, EmptyTableLeavesFourEmptyLinesAfterTheHostLines) {
    WriteLogEvent(CReadLicense(), LOG_STARTUP);
    const std::string log = Log();
    const size_t time_line = log.find("current time  : ");
    ASSERT_NE(time_line, std::string::npos);
    EXPECT_EQ(log.substr(log.find('\n', time_line)), "\n\n\n\n\n");
}

TEST_F(ActivityLogTest, FailureEntriesAreAppendedWithTwoEmptyLines) {
    CReadLicense store;
    WriteLogEvent(store, LOG_STARTUP);
    const std::string startup = Log();
    WriteLogEvent(store, LOG_BIND_FAILED);
    EXPECT_EQ(Log(), startup + "the bind function fails.....\n\n\n");

    std::remove(path_.c_str());
    WriteLogEvent(store, LOG_WSASTARTUP_FAILED);
    WriteLogEvent(store, LOG_SOCKET_FAILED);
    WriteLogEvent(store, LOG_LISTEN_FAILED);
    EXPECT_EQ(Log(),
              "WSAStartup returns error....\n\n\n"
              "the socket function fails.....\n\n\n"
              "the listen function fails.....\n\n\n");
}

TEST_F(ActivityLogTest, RequestLinesHaveFixedColumns) {
    WriteRequestLog("192.168.1.20", "CAM", '+', true);
    WriteRequestLog("192.168.1.31", "CAE", '-', false);
    WriteRequestLog("192.168.1.20", "CAM", '*', false);
    WriteRequestLog("10.0.0.7", "", '\0', false);
    WriteRequestLog("127.0.0.1", "A_MODEL_NAME_OF_24_CHARS", '+', true);
    EXPECT_EQ(Log(),
              "        192.168.1.20   Apply                    CAM   Successed...\n"
              "        192.168.1.31   Release                  CAE   Failed...   \n"
              "        192.168.1.20                 CAM   Failed...   \n"
              "            10.0.0.7                       Failed...   \n"
              "           127.0.0.1   Apply   A_MODEL_NAME_OF_24_CHARS   Successed...\n");
}

TEST_F(ActivityLogTest, ControlBytesOfARequestNameCannotForgeLines) {
    WriteRequestLog("127.0.0.1", "CAM\n   Forged   Successed...\r\x1b[2J", '+', false);
    WriteRequestLog("127.0.0.1", "TAB\tKEPT", '+', false);
    EXPECT_EQ(Log(),
              "           127.0.0.1   Apply   CAM\\x0A   Forged   Successed...\\x0D\\x1B[2J"
              "   Failed...   \n"
              "           127.0.0.1   Apply               TAB\tKEPT   Failed...   \n");
}

// A name is written byte for byte unless a byte could break the line, could be misread as
// an escape, or is a blank in front. The expected names are written out, not computed.
TEST_F(ActivityLogTest, NamesAreLoggedAsReceivedUnlessTheyCouldBeMisread) {
    const struct {
        const char* what;
        std::string name;
        const char* logged;
    } cases[] = {
        {"GBK: a character whose second byte is a backslash",
         "\x87\x5C"
         "AB",
         "\x87\\AB"},
        {"GBK: the same character before an x and digits", "\x87\x5Cx41", "\x87\\x5Cx41"},
        {"a name's own text that reads as an escape", "A\\x41", "A\\x5Cx41"},
        {"lower-case hex reads as an escape too", "A\\x4f", "A\\x5Cx4f"},
        {"a backslash not before x and two hex digits", "A\\X41\\x4G\\x4", "A\\X41\\x4G\\x4"},
        {"a lone backslash at the end", "CAM\\", "CAM\\"},
        {"a backslash before an escaped byte", "A\\\x01", "A\\\\x01"},
        {"leading blanks, inner blanks kept", "  C M ", "\\x20\\x20C M "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path_.c_str());
        WriteRequestLog("127.0.0.1", c.name, '+', true);
        EXPECT_EQ(Log(),
                  qav::Format("           127.0.0.1   Apply   %20s   Successed...\n", c.logged));
    }
}

TEST_F(ActivityLogTest, NothingIsWrittenWithoutAPathOrAWritableFolder) {
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", " \t "), 0);
    WriteLogEvent(CReadLicense(), LOG_STARTUP);
    WriteRequestLog("127.0.0.1", "CAM", '+', true);
    EXPECT_EQ(qavtest::ReadFileBytes(path_), "");

    const std::string missing = qavtest::ScratchDir() + "no-such-folder/x/activity.log";
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", missing), 0);
    WriteLogEvent(CReadLicense(), LOG_STARTUP);
    WriteLogEvent(CReadLicense(), LOG_BIND_FAILED);
    WriteRequestLog("127.0.0.1", "CAM", '+', true);
    EXPECT_EQ(qavtest::ReadFileBytes(missing), "");
}

TEST_F(ActivityLogTest, LogLineNeedsAText) {
    std::string entry = "a\n";
    WriteLogLine(nullptr, entry);
    EXPECT_EQ(entry, "a\n");
    WriteLogLine("x", entry);
    EXPECT_EQ(entry, "a\nx\n");
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Control bytes escape to four bytes each: the written name is bounded so that a line of
// them is no longer than the longest line of plain bytes, and a cut never splits an escape.
TEST_F(ActivityLogTest, EscapedNamesAreNoLongerThanThePlainLongest) {
    const std::string longest_plain(qav::layout::kLongestName, 'A');
    const struct {
        std::string name;
        std::string logged;
    } cases[] = {
        {longest_plain, longest_plain},
        {std::string(253, '\x01'), Repeat("\\x01", 253)},  // 1012 bytes: whole
        {std::string(254, '\x01'), Repeat("\\x01", 252) + "..."},
        {"B" + std::string(1012, '\x7f'), "B" + Repeat("\\x7F", 252) + "..."},
    };
    for (const auto& c : cases) {
        std::remove(path_.c_str());
        WriteRequestLog("127.0.0.1", c.name, '+', false);
        EXPECT_EQ(Log(), "           127.0.0.1   Apply   " + c.logged + "   Failed...   \n");
        EXPECT_LE(c.logged.size(), qav::layout::kLongestName);
    }
}

// Entries that cannot be written are lost without a word to the client, but not unseen: one
// event when they start to fail, with the reason, and one when they are written again.
TEST_F(ActivityLogTest, LostEntriesAreReportedOnceWhenTheyBeginAndEnd) {
    WriteRequestLog("127.0.0.1", "CAM", '+', true);  // whatever an earlier test left failing
    std::remove(path_.c_str());
    FakeEventLog host;
    const std::string missing = qavtest::ScratchDir() + "no-such-folder/activity.log";
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", missing), 0);
    for (int i = 0; i < 3; ++i) {
        WriteRequestLog("127.0.0.1", "CAM", '+', true);
    }
    WriteLogEvent(CReadLicense(), LOG_BIND_FAILED);
    ASSERT_EQ(host.Texts().size(), 1u);
    EXPECT_EQ(host.Events()[0].source, "QavlinServer");
    EXPECT_EQ(host.Texts()[0].find("The activity log " + missing + " cannot be written ("), 0u)
        << host.Texts()[0];
    EXPECT_NE(host.Texts()[0].find("): entries are lost until it can be written again.\n"),
              std::string::npos);

    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", path_), 0);
    WriteRequestLog("127.0.0.1", "CAM", '+', true);
    WriteRequestLog("127.0.0.1", "CAM", '+', true);
    ASSERT_EQ(host.Texts().size(), 2u);
    EXPECT_EQ(host.Texts()[1], "The activity log " + path_ + " is written again.\n");
    EXPECT_EQ(Log(),
              Repeat("           127.0.0.1   Apply                    CAM   Successed...\n", 2));
}

// Asked to, a start keeps the run before as NAME.1, the one before that as NAME.2, up to the
// count; unset, it keeps nothing. A count it cannot read, or a log it cannot keep, is told in
// an event, and the start empties the log as it always does.
TEST_F(ActivityLogTest, AStartKeepsThePreviousRunsWhereAsked) {
    const auto start = [this](const std::string& run) {
        WriteLogEvent(CReadLicense(), LOG_STARTUP);
        WriteRequestLog("10.0.0.1", run, '+', true);
    };
    const auto run_in = [](const std::string& path) {
        const std::string text = qavtest::ReadFileBytes(path);
        const size_t at = text.find("Apply");
        if (at == std::string::npos) {
            return std::string("-");
        }
        const std::string rest = qav::Trim(text.substr(at + 5));
        return rest.substr(0, rest.find(' '));
    };
    for (const std::string suffix : {".1", ".2", ".3"}) {
        std::remove((path_ + suffix).c_str());
    }
    start("RUN1");
    start("RUN2");
    EXPECT_EQ(run_in(path_ + ".1"), "-");  // nothing kept unless asked

    FakeEventLog host;
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGKEEP", "2"), 0);
    start("RUN3");
    start("RUN4");
    start("RUN5");
    EXPECT_EQ(run_in(path_), "RUN5");
    EXPECT_EQ(run_in(path_ + ".1"), "RUN4");
    EXPECT_EQ(run_in(path_ + ".2"), "RUN3");
    EXPECT_EQ(run_in(path_ + ".3"), "-");  // the oldest is dropped
    EXPECT_TRUE(host.Texts().empty());

    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGKEEP", "two"), 0);
    start("RUN6");
    EXPECT_EQ(run_in(path_ + ".1"), "RUN4");  // nothing moved
    EXPECT_EQ(run_in(path_), "RUN6");
    ASSERT_EQ(host.Texts().size(), 1u);
    EXPECT_EQ(host.Texts()[0],
              "QAV_LIN_LOGKEEP is \"two\", not a count from 0 to 99: this start "
              "keeps no earlier log of " +
                  path_ + ".\n");

    // A folder where the kept log would go: the start still empties the log.
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGKEEP", "1"), 0);
    std::remove((path_ + ".1").c_str());
    ASSERT_TRUE(std::filesystem::create_directory(path_ + ".1"));
    start("RUN7");
    EXPECT_EQ(run_in(path_), "RUN7");
    ASSERT_EQ(host.Texts().size(), 2u);
    EXPECT_EQ(host.Texts()[1].find("The activity log of the run before could not be kept ("), 0u)
        << host.Texts()[1];
    std::filesystem::remove(path_ + ".1");
}

// A run that served no request is not kept: a loop of starts that serve nothing (a crash
// before the first client, a port another program holds) never pushes a run that served out
// of the kept logs. A run with only a refused request or a give-back served, and is kept.
TEST_F(ActivityLogTest, ARunThatServedNothingIsNotKept) {
    const auto run_in = [](const std::string& path) {
        const std::string text = qavtest::ReadFileBytes(path);
        const size_t at = text.find("CAM_");
        return at == std::string::npos ? std::string("-") : text.substr(at, 5);
    };
    for (const std::string suffix : {".1", ".2"}) {
        std::remove((path_ + suffix).c_str());
    }
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGKEEP", "2"), 0);
    struct Case {
        const char* what;
        std::function<void()> run;  // after the start
        const char* kept1;
        const char* kept2;
    };
    const Case cases[] = {
        {"a run with a take", [] { WriteRequestLog("10.0.0.1", "CAM_1", '+', true); }, "-", "-"},
        {"a start alone", [] {}, "CAM_1", "-"},
        {"a failed bind", [] { WriteLogEvent(CReadLicense(), LOG_BIND_FAILED); }, "CAM_1", "-"},
        {"another start alone", [] {}, "CAM_1", "-"},
        {"a refused give-back", [] { WriteRequestLog("10.0.0.1", "CAM_2", '-', false); }, "CAM_1",
         "-"},
        {"a start alone after it", [] {}, "CAM_2", "CAM_1"},
        {"a request with neither word", [] { WriteRequestLog("10.0.0.1", "CAM_3", '?', true); },
         "CAM_2", "CAM_1"},
        {"the last start", [] {}, "CAM_3", "CAM_2"},
    };
    for (const Case& c : cases) {
        WriteLogEvent(CReadLicense(), LOG_STARTUP);
        c.run();
        EXPECT_EQ(run_in(path_ + ".1"), c.kept1) << c.what;
        EXPECT_EQ(run_in(path_ + ".2"), c.kept2) << c.what;
    }
}

}  // namespace
