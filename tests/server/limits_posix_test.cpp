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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/seat_client.h"
#include "config/machine_env.h"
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

// A device that takes no byte: the entry is lost, and the event says why.
TEST_F(LimitsTest, EventNamesTheReasonAnEntryIsLost) {
    WriteRequestLog("127.0.0.1", "CAM", '+', true);  // whatever an earlier test left failing
    FakeEventLog host;
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", "/dev/full"), 0);
    WriteRequestLog("127.0.0.1", "CAM", '+', true);
    WriteRequestLog("127.0.0.1", "CAM", '+', true);
    ASSERT_EQ(host.Texts().size(), 1u);
    EXPECT_EQ(host.Texts()[0],
              "The activity log /dev/full cannot be written (No space left on device): entries "
              "are lost until it can be written again.\n");
}

// Under a low limit of open descriptors, with more silent clients than it allows, every
// request is still answered and logged: the waiting set leaves room for the log and the
// variable table.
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
    std::vector<platform::Socket> silent;
    for (int i = 0; i < kSilent; ++i) {
        // Paced, so that the listen queue of ten never overflows into retried connects.
        silent.push_back(platform::Connect("127.0.0.1", static_cast<uint16_t>(port), 10000));
        platform::SleepMs(2);
    }
    qavclient::SeatRequest request;
    request.port = port;
    request.model = "CAM";
    request.timeout_ms = 5000;
    int granted = 0;
    for (int i = 0; i < kRequests; ++i) {
        granted += qavclient::TakeSeat(request) == qavclient::SeatResult::kGranted;
    }
    for (platform::Socket socket : silent) {
        platform::CloseSocket(socket);
    }
    EXPECT_EQ(granted, kRequests);
    // Every connection gets its line: the requests, and the silent ones as empty requests.
    std::string log;
    for (int i = 0; i < 100; ++i) {
        log = ReadFileBytes(log_);
        std::istringstream lines(log);
        std::string line;
        int served = 0;
        while (std::getline(lines, line)) {
            served += line.find("127.0.0.1") != std::string::npos;
        }
        if (served >= kSilent + kRequests) {
            break;
        }
        platform::SleepMs(50);
    }
    close(control[1]);
    waitpid(child, nullptr, 0);
    size_t applied = 0;
    size_t empty = 0;
    for (size_t at = log.find("Apply"); at != std::string::npos; at = log.find("Apply", at + 1)) {
        ++applied;
    }
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        empty += line == "           127.0.0.1                       Failed...   ";
    }
    EXPECT_EQ(applied, static_cast<size_t>(kRequests));
    EXPECT_EQ(empty, static_cast<size_t>(kSilent));
}

// The log line of a request is written before its reply is sent: with the log a FIFO that
// nobody reads yet, the server cannot write the line, so no reply may come until the test
// reads it.
TEST_F(LimitsTest, LogLineIsWrittenBeforeTheReply) {
    const std::string fifo = TestFile(".fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", fifo), 0);
    const platform::Socket socket = platform::Connect("127.0.0.1", server.port(), 3000);
    ASSERT_NE(socket, platform::kInvalidSocket);
    const std::string request = Encoded('+', "CAM");
    platform::Send(socket, request.data(), static_cast<int>(request.size()));
    std::vector<platform::Socket> sockets{socket};
    std::vector<char> ready;
    EXPECT_EQ(platform::WaitReadable(sockets, ready, 300), 0) << "replied before logging";

    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char line[256] = {};
    EXPECT_GT(read(reader, line, sizeof line - 1), 0);
    EXPECT_STREQ(line, "           127.0.0.1   Apply                    CAM   Successed...\n");
    close(reader);
    ASSERT_GT(platform::WaitReadable(sockets, ready, 3000), 0);
    char reply[64] = {};
    const int got = platform::Receive(socket, reply, sizeof reply);
    platform::CloseSocket(socket);
    ASSERT_GT(got, 0);
    EXPECT_EQ(qav::DecodeText(std::string(reply, static_cast<size_t>(got))), "+CAM+");
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
}

}  // namespace
