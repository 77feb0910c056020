// The request server over loopback: each test runs a server of its own on a port that the
// system chooses, and stops it at the end.
#include "server/request_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/seat_client.h"
#include "common/codec.h"
#include "config/machine_env.h"
#include "platform/net.h"
#include "tests/server/server_fixture.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

using namespace std::string_literals;
using namespace qavtest;

// Each test logs to a file of its own: SetUp points QAV_LIN_LOGFILE at it and TearDown removes the
// variable, so the test's server writes where RequestLines reads and no later test finds the
// variable set.
class RequestServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = TestFile(".log");
        // ASSERT ends the test at once when the variable cannot be set, as every log check would
        // then read the wrong file.
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
    }
    void TearDown() override { DeleteMachineEnvVar("QAV_LIN_LOGFILE"); }

    // The request lines of the log, native line ends included.
    std::string RequestLines() const {
        const std::string log = qavtest::ReadFileBytes(log_);
        // A run of three line ends closes the startup table the server writes, so what follows the
        // last such run is the request lines alone.
        const std::string last_table_end = qavtest::NativeLines("\n\n\n");
        const size_t start = log.rfind(last_table_end);
        // With no such run the whole log comes back; "table\n\n\nline\n" gives "line\n".
        return start == std::string::npos ? log : log.substr(start + last_table_end.size());
    }

    std::string log_;
};

// CAM has two seats: two takes are granted, a third is refused, a give-back frees one, and the
// last three are refused for a line end in the name, an unknown command and a name after a zero
// byte.
TEST_F(RequestServerTest, AnswersEveryRequestOnceAndLogsIt) {
    // Port 0 lets the system choose the port, which the fixture learns once the server listens.
    RunningServer server("SERVER localhost ANY 0\nINCREMENT MODEL=CAM CK=2\n");
    ASSERT_NE(server.port(), 0);
    struct Step {
        std::string raw;
        std::string reply;
    };
    // Each step depends on the seats its forerunners left; a refusal is "error" plus the model as
    // received, or "error" alone when no model was read.
    const std::vector<Step> steps = {
        {Encoded('+', "CAM"), "+CAM+"},
        {Encoded('+', "CAM"), "+CAM+"},
        {Encoded('+', "CAM"), "errorCAM"},  // all seats taken
        {Encoded('-', "CAM"), "-CAM-"},
        {Encoded('+', "CAM\n"), "errorCAM\n"},
        {Encoded('?', "CAM"), "errorCAM"},
        {qav::EncodeText("+0123456789"s) + "\0"s + qav::EncodeText("CAM"), "error"},
    };
    for (const Step& step : steps) {
        // A new connection per step, as the server serves one request per connection.
        EXPECT_EQ(qav::DecodeText(Exchange(server.port(), step.raw)), step.reply);
    }
    // Two seats, two taken, one given back; the refusals change nothing.
    EXPECT_EQ(server.store().GetAvailable("CAM"), 1);
    // One line per step, in order: address, command word (blank for an unknown command), model
    // with its line end written as the text \x0A, and outcome.
    EXPECT_EQ(RequestLines(),
              qavtest::NativeLines("           127.0.0.1   Apply                    CAM   "
                                   "Successed...\n"
                                   "           127.0.0.1   Apply                    CAM   "
                                   "Successed...\n"
                                   "           127.0.0.1   Apply                    CAM   "
                                   "Failed...   \n"
                                   "           127.0.0.1   Release                  CAM   "
                                   "Successed...\n"
                                   "           127.0.0.1   Apply                CAM\\x0A   "
                                   "Failed...   \n"
                                   "           127.0.0.1                 CAM   Failed...   \n"
                                   "           127.0.0.1                       Failed...   \n"));
}

// One request per connection: a second one sent on it is never read or answered.
TEST_F(RequestServerTest, SecondRequestOnAConnectionIsNeverServed) {
    // Five seats; the first exchange takes one on its own connection, so the count at the end
    // shows whether the second request on the next connection was served.
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    const std::string reply = Exchange(server.port(), Encoded('+', "CAM"));
    platform::ScopedSocket owned = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
    ASSERT_TRUE(owned);
    const platform::Socket socket = owned.get();
    const std::string first = Encoded('+', "CAM");
    platform::Send(socket, first.data(), static_cast<int>(first.size()));
    std::string received;
    std::vector<platform::Socket> sockets{socket};
    std::vector<char> ready;
    char chunk[64];
    // Ends when the server closes (Receive gives 0 or less) or nothing is readable for
    // kPatienceMs.
    while (platform::WaitReadable(sockets, ready, kPatienceMs) > 0) {
        const int got = platform::Receive(socket, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
        // Sent only after reply bytes came in, so the server has answered the first request by
        // then.
        const std::string second = Encoded('+', "CAM");  // after the first reply came
        platform::Send(socket, second.data(), static_cast<int>(second.size()));
    }
    owned.reset();
    EXPECT_EQ(qav::DecodeText(reply), "+CAM+");
    EXPECT_EQ(qav::DecodeText(received), "+CAM+");
    // Five less two takes is 3; had the second request been served, 2 would remain.
    EXPECT_EQ(server.store().GetAvailable("CAM"), 3);
}

// Model files that give the server nothing, or little, to serve.
TEST_F(RequestServerTest, ModelFilesWithoutModels) {
    {
        // A SERVER line and no models: it serves, and refuses every model.
        RunningServer server("SERVER localhost ANY 0\n");
        ASSERT_NE(server.port(), 0);
        EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAM"))), "errorCAM");
        const std::string log = ReadFileBytes(log_);
        // With no model named, the startup table has no "Model Name" row.
        EXPECT_EQ(log.find("Model Name"), std::string::npos);
    }
    {
        // A file of comments only loads the store: a later run in the process keeps it.
        const std::string path = TestFile(".comments.lic");
        WriteFileBytes(path, "# nothing but comments\n# here\n");
        CReadLicense store;
        // Stop is set beforehand, so the run returns after loading the store and no thread is
        // needed.
        std::atomic<bool> stop{true};
        ServeOptions options;
        options.store = &store;
        options.stop = &stop;
        RunRequestServer(path.c_str(), options);
        EXPECT_TRUE(store.IsLoaded());
        WriteFileBytes(path, "INCREMENT MODEL=CAM CK=5\n");
        // The store is loaded already, so the rewritten CAM line does not reach it: the count
        // stays 0.
        RunRequestServer(path.c_str(), options);
        EXPECT_EQ(store.GetModelCount(), 0);
    }
}

// A port above 65535 in the model file is taken modulo 65536.
TEST_F(RequestServerTest, PortAbove65535WrapsAround) {
    // Binding port 0 yields a free port, closed again before the server binds it.
    platform::ScopedSocket probe = platform::TcpSocket();
    ASSERT_TRUE(platform::BindAny(probe.get(), 0));
    const int free_port = platform::LocalPort(probe.get());
    probe.reset();
    // With a free port of 50000 the file says 246608 (3 × 65536 + 50000), and the server must
    // listen on 50000.
    RunningServer server("SERVER localhost ANY " + std::to_string(65536 * 3 + free_port) +
                         "\nINCREMENT MODEL=CAM CK=1\n");
    EXPECT_EQ(server.port(), free_port);
    EXPECT_EQ(qav::DecodeText(Exchange(free_port, Encoded('+', "CAM"))), "+CAM+");
}

TEST_F(RequestServerTest, SilentClientIsAnsweredAsAnEmptyRequestWhenItsWaitIsOver) {
    // The server's 200 ms request wait runs out long before the client's 5000 ms.
    RunningServer server("INCREMENT MODEL=CAM CK=2\n", 200);
    // Nothing is sent, so the server handles an empty request: "error" without a model, logged
    // with address and outcome only.
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), "", 5000)), "error");
    EXPECT_EQ(RequestLines(),
              qavtest::NativeLines("           127.0.0.1                       Failed...   \n"));
}

TEST_F(RequestServerTest, ServesWithoutALogPath) {
    DeleteMachineEnvVar("QAV_LIN_LOGFILE");
    RunningServer server("INCREMENT MODEL=CAM CK=1\n");
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', "CAM"))), "+CAM+");
    // Pointed at a file in a missing directory while the server runs; the give-back is still
    // answered.
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", TestFile("/missing/x.log")), 0);
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('-', "CAM"))), "-CAM-");
    // Neither request wrote to the fixture's log path.
    EXPECT_EQ(qavtest::ReadFileBytes(log_), "");
}

TEST_F(RequestServerTest, ClientLibraryTellsGrantedRefusedAndUnreachable) {
    // One seat: take granted, take refused with the seat gone, give-back granted, give-back
    // refused with nothing taken.
    RunningServer server("INCREMENT MODEL=CAM CK=1\n");
    qavclient::SeatRequest request;
    request.port = server.port();
    request.model = "CAM";
    EXPECT_EQ(qavclient::TakeSeat(request), qavclient::SeatResult::kGranted);
    EXPECT_EQ(qavclient::TakeSeat(request), qavclient::SeatResult::kRefused);
    EXPECT_EQ(qavclient::GiveBackSeat(request), qavclient::SeatResult::kGranted);
    EXPECT_EQ(qavclient::GiveBackSeat(request), qavclient::SeatResult::kRefused);

    // A port that nobody listens on: bound and closed again.
    platform::ScopedSocket probe = platform::TcpSocket();
    // Bound to port 0 and closed again, the port has no listener, so the library reports
    // kUnreachable under a 2000 ms time-out.
    ASSERT_TRUE(platform::BindAny(probe.get(), 0));
    request.port = platform::LocalPort(probe.get());
    probe.reset();
    request.timeout_ms = 2000;
    EXPECT_EQ(qavclient::TakeSeat(request), qavclient::SeatResult::kUnreachable);
}

// Requests that cannot be sent as asked are refused by the library at once, with a result of
// their own, and nothing reaches the server.
TEST_F(RequestServerTest, ClientLibraryRefusesRequestsItCannotSend) {
    RunningServer server("INCREMENT MODEL=CAM CK=1\n");
    const struct {
        const char* what;
        int port;
        std::string model;
        int timeout_ms;
    } cases[] = {
        {"no model", server.port(), "", 1000},
        {"a zero byte in the name", server.port(), std::string("CA\0M", 4), 1000},
        {"a name longer than a request carries", server.port(),
         std::string(qavclient::kLongestModelName + 1, 'C'), 1000},
        {"a time-out of zero", server.port(), "CAM", 0},
        {"a negative time-out", server.port(), "CAM", -5},
        {"port 0", 0, "CAM", 1000},
        {"port above 65535", 65536 + server.port(), "CAM", 1000},
    };
    // Each case breaks one rule the library checks before sending: a model present, without a zero
    // byte and at most kLongestModelName bytes, a time-out above zero, a port neither 0 nor above
    // 65535.
    for (const auto& c : cases) {
        qavclient::SeatRequest request;
        request.port = c.port;
        request.model = c.model;
        request.timeout_ms = c.timeout_ms;
        EXPECT_EQ(qavclient::TakeSeat(request), qavclient::SeatResult::kInvalidRequest) << c.what;
    }
    // Refused because no seat is taken, which shows no case above reached the server with a take.
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('-', "CAM"))), "errorCAM")
        << "a seat was taken";
    qavclient::SeatRequest longest;
    longest.port = server.port();
    // A name of exactly kLongestModelName bytes is sent and refused only as an unknown model, so a
    // name of that length is allowed.
    longest.model = std::string(qavclient::kLongestModelName, 'C');
    EXPECT_EQ(qavclient::TakeSeat(longest), qavclient::SeatResult::kRefused);
    EXPECT_STREQ(qavclient::ResultName(qavclient::SeatResult::kInvalidRequest), "invalid request");
}

// The test's socket listens on the port the model file names, so the server's bind fails.
TEST_F(RequestServerTest, BindFailureIsLoggedAfterTheStartupBlockAndEndsTheRun) {
    platform::NetStartup();
    platform::ScopedSocket holder = platform::TcpSocket();
    ASSERT_TRUE(platform::BindAny(holder.get(), 0));
    ASSERT_TRUE(platform::Listen(holder.get(), 1));
    const std::string path = TestFile(".lic");
    qavtest::WriteFileBytes(path, "SERVER h ANY " +
                                      std::to_string(platform::LocalPort(holder.get())) +
                                      "\nINCREMENT MODEL=CAM CK=1\n");
    CReadLicense store;
    ServeOptions options;
    options.store = &store;
    // No stop flag: the run must end on its own after the bind failure, or this call never
    // returns.
    RunRequestServer(path.c_str(), options);
    holder.reset();
    const std::string log = qavtest::ReadFileBytes(log_);
    // The log ends with the startup table's CAM row of one seat and its run of three line ends,
    // then the bind-failure line and its run.
    const std::string tail = qavtest::NativeLines(
        "       Model Name  :                 CAM                   1\n\n\n"
        "the bind function fails.....\n\n\n");
    // Keeps the substr below from running on a log shorter than the tail.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_F(RequestServerTest, NothingToServeReturnsAtOnceWithoutALog) {
    // Null and empty paths, with default options.
    RunRequestServer(nullptr);
    RunRequestServer("");
    // A store of its own: the process-wide one may have been loaded by another test, and a
    // loaded store needs no model file.
    CReadLicense store;
    std::atomic<bool> stop{true};
    ServeOptions options;
    options.store = &store;
    options.stop = &stop;
    // A missing model file neither loads the store nor writes a log.
    RunRequestServer(TestFile(".missing").c_str(), options);
    EXPECT_FALSE(store.IsLoaded());
    EXPECT_EQ(qavtest::ReadFileBytes(log_), "");
}

TEST_F(RequestServerTest, ProcessWideStoreIsLoadedOnceAndKeepsItsCounts) {
    const std::string path = TestFile(".lic");
    std::atomic<bool> stop{false};
    // No store is given, so both runs use the process-wide TheModelStore().
    ServeOptions options;
    options.stop = &stop;
    // Called once the server listens. With all 3 CAM seats free (the first run), a detached thread
    // takes one and only then sets stop, so the run cannot end before the seat is taken; in the
    // second run, with 2 free, the run stops at once.
    options.on_listening = [&](int port) {
        // Served while the loop runs: one seat taken in the first run.
        if (TheModelStore().GetAvailable("CAM") == 3) {
            std::thread([&, port] {
                Exchange(port, Encoded('+', "CAM"));
                stop = true;
            }).detach();
        } else {
            stop = true;
        }
    };
    qavtest::WriteFileBytes(path, "INCREMENT MODEL=CAM CK=3\n");
    RunRequestServer(path.c_str(), options);
    qavtest::WriteFileBytes(path, "INCREMENT MODEL=CAM CK=9\nINCREMENT MODEL=NEW CK=1\n");
    // Cleared so the second run serves until on_listening stops it.
    stop = false;
    RunRequestServer(path.c_str(), options);
    // The loaded store ignores the rewritten file: 3 seats from the first file, one taken, 2 free,
    // and NEW unknown (-1).
    EXPECT_EQ(TheModelStore().GetSeatCount("CAM"), 3);
    EXPECT_EQ(TheModelStore().GetAvailable("CAM"), 2);
    EXPECT_EQ(TheModelStore().FindModel("NEW"), -1);
}

// While one pass serves several waiting requests, the listen queue is emptied between them,
// so that clients connecting meanwhile are not refused by the short queue; the connections
// accepted that way are served after those accepted before them.
TEST_F(RequestServerTest, ListenQueueIsDrainedBetweenTheRequestsOfOnePass) {
    std::mutex mutex;  // guards the record and the gate
    std::condition_variable changed;
    std::vector<std::string> calls;
    bool gate_open = true;
    bool at_gate = false;
    // Shared by the test thread and the server thread that runs the wrappers below; wakes any
    // wait_for.
    const auto record = [&](const std::string& call) {
        const std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    };
    // The 60000 ms request wait keeps the silent clients from being answered as empty while the
    // server is held.
    RunningServer server("INCREMENT MODEL=CAM CK=9\n", 60000, [&](ServeOptions& options) {
        // Accepts and sends go to the platform as usual and are recorded; an accept that yields no
        // socket is not.
        options.net.accept = [&](platform::Socket listener, std::string& peer, bool& would_block) {
            platform::ScopedSocket socket = platform::Accept(listener, peer, would_block);
            if (socket) {
                record("accept");
            }
            return socket;
        };
        options.net.send = [&](platform::Socket socket, const char* data, int size) {
            record("send " + qav::DecodeText(std::string(data, static_cast<size_t>(size))));
            return platform::Send(socket, data, size);
        };
        // Before each wait for readable sockets the server thread marks itself at the gate and
        // waits while the gate is closed, at most kPatienceMs, so a gate left shut cannot hang it.
        options.net.wait = [&](const std::vector<platform::Socket>& sockets,
                               std::vector<char>& ready, int timeout_ms) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                at_gate = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                 [&] { return gate_open; });
                at_gate = false;
            }
            return platform::WaitReadable(sockets, ready, timeout_ms);
        };
    });
    const auto wait_for = [&](const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs), done);
    };
    // Three silent clients, admitted to wait for their requests.
    std::vector<platform::ScopedSocket> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(platform::Connect("127.0.0.1", server.port(), kPatienceMs));
        ASSERT_TRUE(silent.back());
    }
    // Three accepts recorded: all three silent clients now wait for their requests.
    ASSERT_TRUE(wait_for([&] { return calls.size() == 3; }));
    // The server held at its next wait: all three send, and a fourth client connects.
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Closing the gate holds the server at its next wait; the test goes on once it is there.
        gate_open = false;
    }
    ASSERT_TRUE(wait_for([&] { return at_gate; }));
    for (size_t i = 0; i < silent.size(); ++i) {
        const std::string request = Encoded('+', "CAM");
        platform::Send(silent[i].get(), request.data(), static_cast<int>(request.size()));
    }
    // Connected and sent while the server is held: the kernel completes both without it.
    platform::ScopedSocket late = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
    ASSERT_TRUE(late);
    const std::string give = Encoded('-', "CAM");
    platform::Send(late.get(), give.data(), static_cast<int>(give.size()));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    const std::string late_reply = ReadUntilClosed(late.get(), kPatienceMs);
    silent.clear();
    EXPECT_EQ(qav::DecodeText(late_reply), "-CAM-");
    const std::lock_guard<std::mutex> lock(mutex);
    // The late accept falls between the first and the second answers, and the late give-back is
    // answered last; nine seats let every take succeed.
    const std::vector<std::string> expected = {"accept", "accept",     "accept",     "send +CAM+",
                                               "accept", "send +CAM+", "send +CAM+", "send -CAM-"};
    EXPECT_EQ(calls, expected);
}

}  // namespace
