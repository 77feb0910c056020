// What the server promises under faults: it keeps serving, loses no log line it can write,
// and never hangs on a client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/seat_client.h"
#include "config/machine_env.h"
#include "tests/server/server_fixture.h"

namespace {

using namespace qavtest;

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = TestFile(".d");
        std::filesystem::create_directories(dir_);
        log_ = dir_ + "/activity.log";
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
        request_.model = "CAM";
        request_.timeout_ms = kPatienceMs;
    }
    void TearDown() override { DeleteMachineEnvVar("QAV_LIN_LOGFILE"); }

    qavclient::SeatResult Take(const RunningServer& server) {
        request_.port = server.port();
        return qavclient::TakeSeat(request_);
    }
    qavclient::SeatResult GiveBack(const RunningServer& server) {
        request_.port = server.port();
        return qavclient::GiveBackSeat(request_);
    }
    // Takes granted less give-backs granted, by the request lines of `log`.
    static int SeatsTheLogHolds(const std::string& log) {
        return static_cast<int>(CountOf(log, "   Apply                    CAM   Successed")) -
               static_cast<int>(CountOf(log, "   Release                  CAM   Successed"));
    }
    size_t RequestLineCount(const std::string& path) const {
        return CountOf(ReadFileBytes(path), "127.0.0.1");
    }

    std::string dir_;
    std::string log_;
    qavclient::SeatRequest request_;
};

TEST_F(FaultTest, LogFolderRemovedWhileServing) {
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    std::filesystem::remove_all(dir_);
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    EXPECT_EQ(GiveBack(server), qavclient::SeatResult::kGranted);
    std::filesystem::create_directories(dir_);
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    // The folder is back: the next entry creates a new file holding just that line.
    EXPECT_EQ(ReadFileBytes(log_),
              NativeLines("           127.0.0.1   Apply                    CAM   Successed...\n"));
    EXPECT_EQ(server.store().GetAvailable("CAM"), 3);
}

TEST_F(FaultTest, LogVariableChangedWhileServing) {
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    const std::string moved = dir_ + "/moved.log";
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", moved), 0);
    EXPECT_EQ(GiveBack(server), qavclient::SeatResult::kGranted);
    EXPECT_EQ(ReadFileBytes(moved),
              NativeLines("           127.0.0.1   Release                  CAM   Successed...\n"));
    EXPECT_EQ(RequestLineCount(log_), 1u);

    // A variable changed to a file that exists: it is appended to, never emptied.
    const std::string existing = dir_ + "/existing.log";
    WriteFileBytes(existing, "kept\n");
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", existing), 0);
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    EXPECT_EQ(
        ReadFileBytes(existing),
        "kept\n" +
            NativeLines("           127.0.0.1   Apply                    CAM   Successed...\n"));
}

TEST_F(FaultTest, ModelFileMissingOrUnreadableAtStart) {
    for (const std::string& path : {dir_ + "/missing.lic", dir_}) {  // a folder cannot be read
        CReadLicense store;
        ServeOptions options;
        options.store = &store;
        RunRequestServer(path.c_str(), options);
        EXPECT_FALSE(store.IsLoaded()) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(FaultTest, ThousandIdleConnectionsDoNotStopOthersBeingServed) {
    RaiseOpenFileLimit();
    std::atomic<size_t> accepted{0};
    // The idle connections wait for their requests longer than the test may take: none is
    // closed for its time while the others are served.
    RunningServer server("INCREMENT MODEL=CAM CK=5\n", 2 * kPatienceMs, [&](ServeOptions& options) {
        options.net.accept = [&](platform::Socket listener, std::string& peer, bool& would_block) {
            platform::ScopedSocket socket = platform::Accept(listener, peer, would_block);
            accepted += socket ? 1 : 0;
            return socket;
        };
    });
    std::vector<platform::ScopedSocket> idle;
    for (size_t i = 0; i < 1000; ++i) {
        // The listen queue holds ten: each eighth connection waits until the server has taken
        // those before it, or the system would drop connection requests and retry them only
        // a second later.
        if (i % 8 == 0) {
            ASSERT_TRUE(Eventually([&] { return accepted >= idle.size(); })) << accepted;
        }
        platform::ScopedSocket socket = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
        ASSERT_TRUE(socket) << "connection " << i;
        idle.push_back(std::move(socket));
    }
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    EXPECT_EQ(GiveBack(server), qavclient::SeatResult::kGranted);
    idle.clear();
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
}

TEST_F(FaultTest, ClientsThatResetBeforeOrAfterSending) {
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    platform::ScopedSocket socket = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
    ASSERT_TRUE(socket);
    platform::ResetSocket(socket.release());
    socket = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
    ASSERT_TRUE(socket);
    const std::string take = Encoded('+', "CAM");
    platform::Send(socket.get(), take.data(), static_cast<int>(take.size()));
    platform::ResetSocket(socket.release());
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    // A connection reset before the server took it may be gone from the listen queue (so
    // on Windows), and a request read before its reset is refused, or granted and given back
    // when its reply cannot be sent: whatever happened, the log adds up to the seats in use,
    // and the last line is the client that stayed.
    const std::string log = ReadFileBytes(log_);
    EXPECT_EQ(SeatsTheLogHolds(log), 5 - server.store().GetAvailable("CAM")) << log;
    const std::string last =
        NativeLines("           127.0.0.1   Apply                    CAM   Successed...\n");
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

// A client that ends its side of the connection gets no seat, which nobody would hold: one
// that closes (after its wait ran out, say), one that closes with bytes of its request left
// unread behind the one receive, and one that ends what it sends and waits (a half close),
// whether it does so before the server looks or while the take is being decided. The take
// is refused and logged as refused; whoever is still there is served as always.
TEST_F(FaultTest, ATakeWhoseClientHasEndedItsSideTakesNoSeat) {
    enum class End { kClose, kCloseWithBytesUnread, kHalfClose };
    enum class When { kBeforeTheLook, kWhileDeciding };
    const struct {
        const char* name;
        End end;
        When when;
    } cases[] = {
        {"closes before the look", End::kClose, When::kBeforeTheLook},
        {"closes while the take is decided", End::kClose, When::kWhileDeciding},
        {"closes with a byte unread", End::kCloseWithBytesUnread, When::kBeforeTheLook},
        {"closes with a byte unread while deciding", End::kCloseWithBytesUnread,
         When::kWhileDeciding},
        {"half closes before the look", End::kHalfClose, When::kBeforeTheLook},
        {"half closes while the take is decided", End::kHalfClose, When::kWhileDeciding},
    };
    // The server's side waits for the client's step.
    const auto wait_for = [](const std::atomic<bool>& flag) {
        Eventually([&flag] { return flag.load(); });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> looked{false};
        std::atomic<bool> ended{false};
        std::atomic<int> looks{0};
        RunningServer server("INCREMENT MODEL=CAM CK=5\n", 5000, [&](ServeOptions& options) {
            options.net.receive = [&](platform::Socket socket, char* buffer, int size) {
                const int got = platform::Receive(socket, buffer, size);
                if (got > 0 && c.when == When::kBeforeTheLook) {
                    wait_for(ended);  // the request is in: the client ends its side now
                }
                return got;
            };
            // The first look of the first connection, before its take is decided; the
            // client ends its side right after it, as if the decision took long.
            options.net.peer_gone = [&](platform::Socket socket) {
                const bool gone = platform::PeerGone(socket);
                if (++looks == 1 && c.when == When::kWhileDeciding) {
                    looked = true;
                    wait_for(ended);
                }
                return gone;
            };
        });
        platform::ScopedSocket socket = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
        ASSERT_TRUE(socket);
        std::string request = Encoded('+', "CAM");
        if (c.end == End::kCloseWithBytesUnread) {
            // The request ends at its zero byte; the one receive reads 1024 bytes of 1025.
            request.resize(1025, '\0');
        }
        platform::Send(socket.get(), request.data(), static_cast<int>(request.size()));
        if (c.when == When::kWhileDeciding) {
            wait_for(looked);
        }
        if (c.end == End::kHalfClose) {
            platform::ShutdownSend(socket.get());
        } else {
            socket.reset();
        }
        ended = true;
        if (c.end == End::kHalfClose) {
            // Told it was refused, as it still listens.
            EXPECT_EQ(qav::DecodeText(ReadUntilClosed(socket.get(), kPatienceMs)), "errorCAM");
        }
        EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
        EXPECT_EQ(server.store().GetAvailable("CAM"), 4);
        const std::string lines = NativeLines(
            "           127.0.0.1   Apply                    CAM   Failed...   \n"
            "           127.0.0.1   Apply                    CAM   Successed...\n");
        const std::string log = ReadFileBytes(log_);
        ASSERT_GE(log.size(), lines.size());
        EXPECT_EQ(log.substr(log.size() - lines.size()), lines);
        EXPECT_EQ(SeatsTheLogHolds(log), 1) << log;
    }
}

// A take granted whose answer cannot be sent gives its seat back, logged as a give-back by
// the same address, so the log still adds up to the seats in use.
TEST_F(FaultTest, ATakeWhoseAnswerCannotBeSentGivesItsSeatBack) {
    std::atomic<int> sends{0};
    RunningServer server("INCREMENT MODEL=CAM CK=5\n", 5000, [&sends](ServeOptions& options) {
        options.net.send = [&sends](platform::Socket socket, const char* data, int size) {
            return ++sends == 1 ? -1 : platform::Send(socket, data, size);
        };
    });
    EXPECT_NE(Take(server), qavclient::SeatResult::kGranted);  // its answer was lost
    // Served after the first, whose seat went back before this one was decided.
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    EXPECT_EQ(server.store().GetAvailable("CAM"), 4);
    const std::string lines = NativeLines(
        "           127.0.0.1   Apply                    CAM   Successed...\n"
        "           127.0.0.1   Release                  CAM   Successed...\n"
        "           127.0.0.1   Apply                    CAM   Successed...\n");
    const std::string log = ReadFileBytes(log_);
    ASSERT_GE(log.size(), lines.size());
    EXPECT_EQ(log.substr(log.size() - lines.size()), lines);
}

// A request is judged by its one receive of at most 1024 bytes: the rest is never read.
TEST_F(FaultTest, RequestsOfTheBufferSizeAndFarBeyond) {
    RunningServer server("INCREMENT MODEL=CAM CK=5\n");
    const std::string name(1013, 'N');  // 1 + 10 + 1013 = 1024 bytes, the whole receive
    EXPECT_EQ(qav::DecodeText(Exchange(server.port(), Encoded('+', name))), "error" + name);
    // The reply to this one may be lost to the reset that closing with unread data sends;
    // its log line shows what the server read.
    Exchange(server.port(), Encoded('+', std::string(100000, 'N')));
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
    const std::string line =
        NativeLines("           127.0.0.1   Apply   " + name + "   Failed...   \n");
    const std::string log = ReadFileBytes(log_);
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << "the long request";
    EXPECT_EQ(RequestLineCount(log_), 3u);
}

// A wait for readiness that never reports the connection: the request that came after the
// server accepted it is still read when its wait is over, not thrown away as "error". The
// server waits 3 s for it, far above the moment the test takes to send once it is accepted.
TEST_F(FaultTest, RequestThatCameAfterTheLastWaitIsStillRead) {
    std::atomic<bool> accepted{false};
    const auto connections_never_ready = [&accepted](ServeOptions& options) {
        options.net.accept = [&accepted](platform::Socket listener, std::string& peer,
                                         bool& would_block) {
            platform::ScopedSocket socket = platform::Accept(listener, peer, would_block);
            accepted = accepted || socket;
            return socket;
        };
        options.net.wait = [](const std::vector<platform::Socket>& sockets,
                              std::vector<char>& ready, int) {
            platform::SleepMs(1);
            ready.assign(sockets.size(), 0);
            ready[0] = sockets.size() == 1;  // the listener, while nothing waits
            return 0;
        };
    };
    RunningServer server("INCREMENT MODEL=CAM CK=5\n", 3000, connections_never_ready);
    platform::ScopedSocket owned = platform::Connect("127.0.0.1", server.port(), kPatienceMs);
    ASSERT_TRUE(owned);
    const platform::Socket socket = owned.get();
    ASSERT_TRUE(Eventually([&accepted] { return accepted.load(); }));  // and waiting
    const std::string request = Encoded('+', "CAM");
    platform::Send(socket, request.data(), static_cast<int>(request.size()));
    EXPECT_EQ(qav::DecodeText(ReadUntilClosed(socket, kPatienceMs)), "+CAM+");
}

// A wait for readiness that fails for good does not spin the serving thread: it is retried
// after growing pauses, and serving goes on once it works again.
TEST_F(FaultTest, LastingWaitFailureIsPacedAndOutlived) {
    std::atomic<int> calls{0};
    std::atomic<bool> failing{true};
    const auto failing_wait = [&](ServeOptions& options) {
        options.net.wait = [&](const std::vector<platform::Socket>& sockets,
                               std::vector<char>& ready, int timeout_ms) {
            ++calls;
            if (failing) {
                ready.assign(sockets.size(), 0);
                return -1;
            }
            return platform::WaitReadable(sockets, ready, timeout_ms);
        };
    };
    RunningServer server("INCREMENT MODEL=CAM CK=5\n", 5000, failing_wait);
    platform::SleepMs(1000);
    EXPECT_LT(calls.load(), 20) << "the serving thread spins on the failing wait";
    failing = false;
    EXPECT_EQ(Take(server), qavclient::SeatResult::kGranted);
}

// Each step of the network set-up that fails ends the run with its message after the
// start-up block; a listener that cannot stop blocking could hang the serving loop, so it
// counts as a failed listen.
TEST_F(FaultTest, NetworkSetUpFailuresAreLoggedAndEndTheRun) {
    const struct {
        const char* what;
        std::function<void(platform::SocketCalls&)> fault;
        const char* message;
    } cases[] = {
        {"socket library", [](platform::SocketCalls& n) { n.startup = [] { return 10091; }; },
         "WSAStartup returns error...."},
        {"socket",
         [](platform::SocketCalls& n) { n.socket = [] { return platform::ScopedSocket(); }; },
         "the socket function fails....."},
        {"bind",
         [](platform::SocketCalls& n) {
             n.bind = [](platform::Socket, uint16_t) { return false; };
         },
         "the bind function fails....."},
        {"listen",
         [](platform::SocketCalls& n) { n.listen = [](platform::Socket, int) { return false; }; },
         "the listen function fails....."},
        {"non-blocking switch",
         [](platform::SocketCalls& n) {
             n.set_non_blocking = [](platform::Socket) { return false; };
         },
         "the listen function fails....."},
    };
    const std::string models = dir_ + "/models.lic";
    WriteFileBytes(models, "SERVER localhost ANY 0\nINCREMENT MODEL=CAM CK=1\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CReadLicense store;
        ServeOptions options;
        options.store = &store;
        bool listened = false;
        options.on_listening = [&](int) { listened = true; };
        c.fault(options.net);
        RunRequestServer(models.c_str(), options);
        EXPECT_FALSE(listened);
        const std::string log = ReadFileBytes(log_);
        const std::string tail = NativeLines(std::string(c.message) + "\n\n\n");
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
        EXPECT_NE(log.find(NativeLines("Model Name  :                 CAM")), std::string::npos)
            << "the start-up block comes first";
    }
}

// An accept that fails for good (out of descriptors, say) is neither logged nor spun on: it
// is retried after growing pauses, and the waiting client is served once it works again.
TEST_F(FaultTest, LastingAcceptFailureIsPacedAndOutlived) {
    std::atomic<int> calls{0};
    std::atomic<bool> failing{true};
    const auto failing_accept = [&](ServeOptions& options) {
        options.net.accept = [&](platform::Socket listener, std::string& peer, bool& would_block) {
            if (failing) {
                ++calls;
                would_block = false;
                return platform::ScopedSocket();
            }
            return platform::Accept(listener, peer, would_block);
        };
    };
    RunningServer server("INCREMENT MODEL=CAM CK=5\n", 5000, failing_accept);
    request_.port = server.port();
    std::thread client(
        [&] { EXPECT_EQ(qavclient::TakeSeat(request_), qavclient::SeatResult::kGranted); });
    EXPECT_TRUE(Eventually([&] { return calls.load() > 0; }));
    const int before = calls.load();
    platform::SleepMs(1000);  // a spinning thread calls thousands of times meanwhile
    EXPECT_LT(calls.load() - before, 20) << "the serving thread spins on the failing accept";
    EXPECT_EQ(RequestLineCount(log_), 0u) << "a failed accept was logged";
    failing = false;
    client.join();
    EXPECT_EQ(RequestLineCount(log_), 1u);
}

}  // namespace
