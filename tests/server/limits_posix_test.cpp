// The server and its log under the limits of a POSIX process: a file that may grow no
// further (a full disk), a device that takes no byte, and a low limit of open descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/seat_client.h"
#include "config/machine_env.h"
#include "platform/machine_env.h"
#include "server/activity_log.h"
#include "tests/server/server_fixture.h"
#include "tests/service/fakes.h"

namespace {

using namespace qavtest;

class LimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = TestFile(".log");
        std::remove(log_.c_str());
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
    }
    void TearDown() override { DeleteMachineEnvVar("QAV_LIN_LOGFILE"); }

    // Runs `body` in a child process and returns its exit code (-1 when it did not exit).
    static int InChild(const std::function<int()>& body) {
        const pid_t child = fork();
        if (child == 0) {
            _exit(body());
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    std::string log_;
};

// A file that cannot grow past its limit, as on a full disk: every entry is in the file
// whole or not at all, and the next entry that fits starts on a line of its own.
TEST_F(LimitsTest, EntriesAreWholeOrAbsentWhenTheFileCannotGrow) {
    WriteLogEvent(CReadLicense(), LOG_STARTUP);
    const size_t startup = ReadFileBytes(log_).size();
    const std::string name(700, 'N');  // more than one buffer of the C library
    const int written = InChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{startup + 2000, startup + 2000};
        setrlimit(RLIMIT_FSIZE, &limit);
        for (int i = 0; i < 10; ++i) {
            WriteRequestLog("127.0.0.1", name, '+', true);
        }
        return 0;
    });
    ASSERT_EQ(written, 0);
    WriteRequestLog("127.0.0.1", "LAST", '-', false);

    const std::string requests = ReadFileBytes(log_).substr(startup);
    const std::string whole = "           127.0.0.1   Apply   " + name + "   Successed...\n";
    const std::string last = "           127.0.0.1   Release                 LAST   Failed...   \n";
    ASSERT_GE(requests.size(), last.size());
    const size_t kept = (requests.size() - last.size()) / whole.size();
    EXPECT_EQ(kept, 2u);  // two fit in 2000 bytes, the third did not
    std::string expected;
    for (size_t i = 0; i < kept; ++i) {
        expected += whole;
    }
    EXPECT_EQ(requests, expected + last);
}

// What stands at the log's path decides what becomes of an entry; the event says why it was
// lost. Nothing here may block the server: a FIFO with nobody reading it would.
TEST_F(LimitsTest, EventNamesTheReasonAnEntryIsLost) {
    const std::string fifo = TestFile(".fifo");
    const std::string folder = TestFile(".dir");
    unlink(fifo.c_str());
    rmdir(folder.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {"/dev/full", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {fifo, "not a regular file"},
        {folder, "Is a directory"},
        {TestFile(".missing/activity.log"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        WriteRequestLog("127.0.0.1", "CAM", '+', true);  // whatever went before is written
        FakeEventLog host;
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", c.path), 0);
        std::thread writer([] {
            WriteRequestLog("127.0.0.1", "CAM", '+', true);
            WriteRequestLog("127.0.0.1", "CAM", '+', true);
        });
        // A writer stuck in opening the FIFO is let go, so that a failure cannot hang the run.
        Eventually([&host] { return !host.Texts().empty(); });
        const int reader = host.Texts().empty() ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        writer.join();
        if (reader >= 0) {
            close(reader);
        }
        ASSERT_EQ(host.Texts().size(), 1u) << c.path;
        EXPECT_EQ(host.Texts()[0], "The activity log " + c.path + " cannot be written (" +
                                       c.reason +
                                       "): entries are lost until it can be written again.\n");
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
    }
}

// A FIFO at the log's path while a reader holds it open is no log either: the server answers
// at once and keeps nothing there, and a log named again is written again.
TEST_F(LimitsTest, FifoWithAReaderTakesNoEntry) {
    const std::string fifo = TestFile(".fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    const size_t startup = ReadFileBytes(log_).size();
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", fifo), 0);
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAM"))), "+CAM+");
    char line[256];
    EXPECT_LE(read(reader, line, sizeof line), 0) << "an entry went into the FIFO";
    close(reader);
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('-', "CAM"))), "-CAM-");
    EXPECT_EQ(ReadFileBytes(log_).substr(startup),
              "           127.0.0.1   Release                  CAM   Successed...\n");
}

// Under a file-size limit that the log outgrows, a write fails like any other instead of
// ending the process: the entries that fit are whole, and one event tells of the loss.
TEST_F(LimitsTest, SizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
    const std::string models = TestFile(".lic");
    WriteFileBytes(models, "INCREMENT MODEL=CAM CK=1000\n");
    WriteLogEvent(CReadLicense(), LOG_STARTUP);
    const size_t startup = ReadFileBytes(log_).size() + 200;  // room for the model's line
    const std::string whole =
        "           127.0.0.1   Apply                    CAM   Successed...\n";
    const int events = InChild([&] {
        // The signal's own disposition, as for a server started from a shell under `ulimit -f`.
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{startup + 3 * whole.size() + 10, startup + 3 * whole.size() + 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        FakeEventLog host;
        // The server's start, which ends at once: its start-up block, no serving.
        const std::atomic<bool> stop{true};
        CReadLicense store;
        ServeOptions options;
        options.store = &store;
        options.stop = &stop;
        RunRequestServer(models.c_str(), options);
        for (int i = 0; i < 6; ++i) {
            WriteRequestLog("127.0.0.1", "CAM", '+', true);
        }
        const std::vector<std::string> texts = host.Texts();
        const bool told = texts.size() == 1 &&
                          texts[0].find("cannot be written (File too large)") != std::string::npos;
        return told ? 0 : 10 + static_cast<int>(texts.size());
    });
    EXPECT_EQ(events, 0) << "-1: the process did not survive the limit";
    const std::string log = ReadFileBytes(log_);
    ASSERT_GE(log.size(), 3 * whole.size());
    EXPECT_EQ(log.substr(log.size() - 3 * whole.size() - 1), "\n" + whole + whole + whole);
}

// A variable table that cannot be read is not "no log configured": the server keeps
// answering, one event says that entries are lost and why, and one that the table is back.
TEST_F(LimitsTest, UnreadableVariableTableIsTold) {
    const std::string table = platform::MachineEnvTableName();
    const std::string saved = ReadFileBytes(table);
    ASSERT_FALSE(saved.empty());
    const std::string big(9u << 20, '#');
    const struct {
        const char* what;
        std::function<void()> damage;
        const char* reason;
    } cases[] = {
        {"fifo", [&] { mkfifo(table.c_str(), 0600); }, "not a regular file"},
        {"folder", [&] { mkdir(table.c_str(), 0700); }, "not a regular file"},
        {"endless device", [&] { (void)!symlink("/dev/zero", table.c_str()); },
         "not a regular file"},
        {"too large", [&] { WriteFileBytes(table, big); }, "larger than 8 MiB"},
        {"damaged line", [&] { WriteFileBytes(table, "QAV_LIN_LOGFILE\n"); },
         "damaged: a line is not NAME=VALUE or holds a bad escape"},
    };
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    const size_t startup = ReadFileBytes(log_).size();
    for (const auto& c : cases) {
        FakeEventLog host;
        ASSERT_EQ(rename(table.c_str(), (table + ".saved").c_str()), 0);
        c.damage();
        EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAM"))), "+CAM+");
        EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('-', "CAM"))), "-CAM-");
        std::remove(table.c_str());  // a file, a link, a FIFO or the empty folder
        ASSERT_EQ(rename((table + ".saved").c_str(), table.c_str()), 0);
        EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAM"))), "+CAM+");
        const std::vector<std::string> expected = {
            "The machine variable table " + table + " cannot be read (" + c.reason +
                "): the activity log's path is unknown and entries are lost until the table can "
                "be read again.\n",
            "The machine variable table " + table + " can be read again.\n"};
        EXPECT_EQ(host.Texts(), expected) << c.what;
    }
    // Only the requests made while the table could be read are in the log.
    const std::string line = "           127.0.0.1   Apply                    CAM   Successed...\n";
    std::string expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        expected += line;
    }
    EXPECT_EQ(ReadFileBytes(log_).substr(startup), expected);
}

// Under a low limit of open descriptors, with more silent clients than it allows, every
// request is still answered and logged: the waiting set leaves room for the log and the
// variable table. A silent client that gives its place to a newcomer is closed unanswered
// and unlogged; one still waiting when it leaves is served as an empty request.
TEST_F(LimitsTest, LowDescriptorLimitLosesNoLogLine) {
    int ports[2];
    int control[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(control), 0);
    const std::string models = TestFile(".lic");
    WriteFileBytes(models, "INCREMENT MODEL=CAM CK=1000\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports[0]);
        close(control[1]);
        const rlimit limit{64, 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            char byte;
            (void)!read(control[0], &byte, 1);  // until the test closes its end
            stop = true;
        });
        CReadLicense store;
        ServeOptions options;
        options.store = &store;
        options.stop = &stop;
        options.request_wait_ms = 60000;
        options.on_listening = [&](int port) { (void)!write(ports[1], &port, sizeof port); };
        RunRequestServer(models.c_str(), options);
        stopper.join();
        _exit(0);
    }
    close(ports[1]);
    close(control[0]);
    int port = 0;
    ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    RaiseOpenFileLimit();
    constexpr int kSilent = 100;
    constexpr int kRequests = 40;
    std::vector<platform::ScopedSocket> silent;
    for (int i = 0; i < kSilent; ++i) {
        // Paced, so that the listen queue of ten never overflows into retried connects.
        silent.push_back(platform::Connect("127.0.0.1", static_cast<uint16_t>(port), kPatienceMs));
        platform::SleepMs(2);
    }
    qavclient::SeatRequest request;
    request.port = port;
    request.model = "CAM";
    request.timeout_ms = kPatienceMs;
    int granted = 0;
    for (int i = 0; i < kRequests; ++i) {
        granted += qavclient::TakeSeat(request) == qavclient::SeatResult::kGranted;
    }
    EXPECT_EQ(granted, kRequests);
    silent.clear();
    // Those still waiting are served as empty requests once they leave.
    const auto count = [this](size_t& empty, size_t& other) {
        empty = other = 0;
        std::istringstream lines(ReadFileBytes(log_));
        for (std::string line; std::getline(lines, line);) {
            if (line == "           127.0.0.1                       Failed...   ") {
                ++empty;
            } else if (line.find("127.0.0.1") != std::string::npos) {
                ++other;
            }
        }
    };
    size_t empty = 0;
    size_t other = 0;
    Eventually([&] {
        count(empty, other);
        return empty > 0;
    });
    close(control[1]);
    waitpid(child, nullptr, 0);
    count(empty, other);
    EXPECT_EQ(CountOf(ReadFileBytes(log_), "   Apply                    CAM   Successed..."),
              static_cast<size_t>(kRequests));
    EXPECT_EQ(other, static_cast<size_t>(kRequests));
    // At most the places the limit leaves: the others gave theirs to a newcomer.
    EXPECT_GT(empty, 0u);
    EXPECT_LT(empty, static_cast<size_t>(kSilent));
}

// The log line of a request is written before its reply is sent: at the moment the reply
// goes out, the line is in the log.
TEST_F(LimitsTest, LogLineIsWrittenBeforeTheReply) {
    std::mutex mutex;  // the server's thread writes, the test's reads
    std::vector<std::string> logged_at_send;
    size_t startup = 0;  // the start-up block's size, known once the server listens
    RunningServer server("INCREMENT MODEL=CAM CK=5\n", 5000, [&](ServeOptions& options) {
        options.net.send = [&](platform::Socket socket, const char* data, int size) {
            const std::lock_guard<std::mutex> lock(mutex);
            logged_at_send.push_back(ReadFileBytes(log_).substr(startup));
            return platform::Send(socket, data, size);
        };
    });
    {
        const std::lock_guard<std::mutex> lock(mutex);
        startup = ReadFileBytes(log_).size();
    }
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAM"))), "+CAM+");
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAD"))), "errorCAD");
    const std::string first =
        "           127.0.0.1   Apply                    CAM   Successed...\n";
    const std::string second =
        "           127.0.0.1   Apply                    CAD   Failed...   \n";
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(logged_at_send, (std::vector<std::string>{first, first + second}));
    EXPECT_EQ(logged_at_send.size(), 2u);
}

}  // namespace
