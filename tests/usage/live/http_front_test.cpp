#include "usage/live/http_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "tests/support/patience.h"

namespace {

using qavtest::Eventually;
using qavtest::kPatienceMs;

// A connection's limit for tests that do not wait for it: no connection reaches it while the
// test runs, however slow the machine (a test's waits give up at kPatienceMs).
constexpr int kNoLimitSeconds = 2 * kPatienceMs / 1000;

// A front on a free loopback port, answering every request with "hello", served on a thread
// of its own until the test ends. A request for /hold is answered only once `held` is false
// (or the test's patience is spent).
class Served {
  public:
    explicit Served(const usage::HttpLimits& limits, const std::string& allow = "") {
        usage::AllowList allowed;
        std::string error;
        EXPECT_TRUE(allow.empty() || allowed.Parse(allow, error)) << error;
        front_ = std::make_unique<usage::HttpFront>(
            [this](const std::string& method, const std::string& path, const std::string&) {
                const int64_t give_up = platform::NowMs() + kPatienceMs;
                while (path == "/hold" && held && platform::NowMs() < give_up) {
                    platform::SleepMs(10);
                }
                usage::HttpReply reply;
                reply.body = std::make_shared<const std::string>("hello ");
                reply.tail = std::make_shared<const std::string>(method + " " + path);
                return reply;
            },
            limits, allowed);
        usage::ListenAddress where;
        port_ = front_->Bind(where, error);
        EXPECT_GT(port_, 0) << error;
        thread_ = std::thread([this] { front_->Serve(); });
    }
    ~Served() {
        held = false;  // a test that failed while it held a request ends at once
        front_->Stop();
        thread_.join();
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    usage::HttpCounts counts() const { return front_->counts(); }

    std::atomic<bool> held{true};

  private:
    std::unique_ptr<usage::HttpFront> front_;
    int port_ = -1;
    std::thread thread_;
};

platform::ScopedSocket Open(uint16_t port) {
    platform::ScopedSocket socket = platform::Connect("127.0.0.1", port, kPatienceMs);
    EXPECT_TRUE(socket);
    return socket;
}

void SendAll(platform::Socket socket, const std::string& bytes) {
    size_t sent = 0;
    const int64_t give_up = platform::NowMs() + kPatienceMs;
    while (sent < bytes.size() && platform::NowMs() < give_up) {
        const int n = platform::Send(socket, bytes.data() + sent,
                                     static_cast<int>(std::min<size_t>(bytes.size() - sent, 4096)));
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == platform::kWouldBlock) {
            platform::SleepMs(5);
        } else {
            return;  // the peer closed: what it answered is still to be read
        }
    }
}

// What arrives until the peer closes, or `wait_ms` passes; `closed` tells which.
std::string ReadToClose(platform::Socket socket, int wait_ms, bool& closed) {
    std::string got;
    closed = false;
    const int64_t give_up = platform::NowMs() + wait_ms;
    char buffer[4096];
    while (platform::NowMs() < give_up) {
        std::vector<char> ready;
        platform::WaitReadable({socket}, ready, 50);
        const int n = platform::Receive(socket, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        } else if (n != platform::kWouldBlock) {
            closed = true;
            break;
        }
    }
    return got;
}

std::string Ask(uint16_t port, const std::string& request) {
    platform::ScopedSocket socket = Open(port);
    SendAll(socket.get(), request);
    bool closed = false;
    return ReadToClose(socket.get(), kPatienceMs, closed);
}

// Two answers at once, one from an address, and a connection's time.
usage::HttpLimits FewAtOnce(int seconds) {
    usage::HttpLimits limits;
    limits.connections = 2;
    limits.per_address = 1;
    limits.seconds = seconds;
    return limits;
}

// `count` connections that sent `bytes` (maybe none), once the front has them all waiting.
std::vector<platform::ScopedSocket> OpenWaiting(const Served& served, int count,
                                                const std::string& bytes) {
    std::vector<platform::ScopedSocket> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(Open(served.port()));
        SendAll(sockets.back().get(), bytes);
    }
    EXPECT_TRUE(Eventually([&] { return served.counts().waiting == count; }))
        << served.counts().waiting << " waiting";
    return sockets;
}

TEST(HttpFrontTest, AnswersOneRequestAndCloses) {
    Served served({});
    bool closed = false;
    platform::ScopedSocket socket = Open(served.port());
    SendAll(socket.get(), "GET /metrics?x=1 HTTP/1.1\r\nHost: here\r\n\r\n");
    const std::string answer = ReadToClose(socket.get(), kPatienceMs, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_NE(answer.find("Content-Length: 18\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\n\r\nhello GET /metrics"), std::string::npos);

    // HEAD: the same head, no content.
    const std::string head = Ask(served.port(), "HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

// Requests past the limits or out of form get a short refusal with the answers' own header
// fields; a body is never read, so its size does not matter.
TEST(HttpFrontTest, RequestsPastTheLimitsAreRefused) {
    usage::HttpLimits limits;
    limits.request_bytes = 4096;
    limits.headers = 8;
    limits.answer_headers = {{"X-Every", "answer"}};
    Served served(limits);
    const std::string many_headers = [] {
        std::string text = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 20; ++i) {
            text += "X-" + std::to_string(i) + ": y\r\n";
        }
        return text + "\r\n";
    }();
    const struct {
        const char* what;
        std::string request;
        const char* status;  // "" when the connection is closed with no answer
    } cases[] = {
        {"a huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"a huge request line", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414"},
        {"too many headers", many_headers, "HTTP/1.1 431"},
        {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"another protocol's version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400"},
        {"an address for a proxy", "GET http://elsewhere/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"a folded header line", "GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", "HTTP/1.1 400"},
        {"binary junk", std::string(8192, '\x01'), "HTTP/1.1 400"},
        {"a large body, which is never read",
         "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(64 * 1024, 'b'),
         "HTTP/1.1 200"},
        {"no request line", "\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string answer = Ask(served.port(), each.request);
        EXPECT_EQ(answer.substr(0, 12), each.status) << answer;
        const bool refused = answer.compare(0, 12, "HTTP/1.1 200") != 0;
        EXPECT_EQ(answer.find("\r\nX-Every: answer\r\n") != std::string::npos, refused) << answer;
    }
    // The front answers as before.
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.0\r\n\r\n").find("hello GET /"), std::string::npos);
}

TEST(HttpFrontTest, AnAddressNotAllowedIsClosedAndCounted) {
    Served served({}, "10.0.0.0/8");
    bool closed = false;
    platform::ScopedSocket socket = Open(served.port());
    SendAll(socket.get(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadToClose(socket.get(), kPatienceMs, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(served.counts().refused_not_allowed, 1);
}

// Connections that send nothing wait without a thread, many of them from one address, while
// that address is still answered; each is closed at its time limit (10 s: far above the time
// the 50 take to open and the one to be answered, under a second on a loaded machine). Closed
// it must be, within the test's patience past the limit; when is the front's business, and
// the count says it was for their time.
TEST(HttpFrontTest, IdleConnectionsWaitWithoutHoldingOthersUp) {
    Served served(FewAtOnce(10));
    std::vector<platform::ScopedSocket> idle = OpenWaiting(served, 50, "");
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n").find("hello"), std::string::npos);

    bool closed = false;
    const int64_t give_up = platform::NowMs() + 10000 + kPatienceMs;
    for (platform::ScopedSocket& socket : idle) {
        const int left = static_cast<int>(std::max<int64_t>(0, give_up - platform::NowMs()));
        ReadToClose(socket.get(), left, closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(served.counts().timed_out, 50);
    EXPECT_EQ(served.counts().waiting, 0);
}

// A whole request never waits behind one that is still arriving, from any address.
TEST(HttpFrontTest, AWholeRequestIsAnsweredWhileOthersArrive) {
    Served served(FewAtOnce(kNoLimitSeconds));
    // And nothing more for now.
    std::vector<platform::ScopedSocket> started = OpenWaiting(served, 20, "GET /slow HTTP/1.1\r\n");
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n").find("hello GET /"), std::string::npos);
    bool closed = false;
    for (platform::ScopedSocket& socket : started) {
        SendAll(socket.get(), "\r\n");
        EXPECT_NE(ReadToClose(socket.get(), kPatienceMs, closed).find("hello GET /slow"),
                  std::string::npos);
    }
}

// Whole requests are answered a few at a time, and from one address fewer; the others are
// closed unanswered and counted.
TEST(HttpFrontTest, AnswersAtOnceAreBoundedInAllAndPerAddress) {
    Served served(FewAtOnce(kNoLimitSeconds));
    platform::ScopedSocket holding = Open(served.port());
    SendAll(holding.get(), "GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return served.counts().open == 1; }));
    EXPECT_EQ(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(served.counts().refused_busy, 1);
    served.held = false;
    bool closed = false;
    EXPECT_NE(ReadToClose(holding.get(), kPatienceMs, closed).find("hello GET /hold"),
              std::string::npos);
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n").find("hello"), std::string::npos);
}

// An address that fills its share of the room with idle connections loses the oldest of them
// to a newcomer, which is answered: idle connections cannot lock a scraper out.
TEST(HttpFrontTest, IdleConnectionsMakeWayForANewcomer) {
    usage::HttpLimits limits;
    limits.seconds = kNoLimitSeconds;  // the oldest is closed to make way, not for its time
    Served served(limits);
    std::vector<platform::ScopedSocket> idle;
    for (int i = 0; i < 600 && served.counts().refused_busy == 0; ++i) {
        idle.push_back(Open(served.port()));
        ASSERT_TRUE(Eventually([&] {
            return served.counts().waiting + served.counts().refused_busy ==
                   static_cast<int64_t>(idle.size());
        }));
    }
    ASSERT_GT(served.counts().refused_busy, 0) << "the room took " << idle.size();
    const int64_t share = served.counts().waiting;
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n").find("hello GET /"), std::string::npos);
    EXPECT_EQ(served.counts().waiting, share - 1);  // the newcomer took the oldest one's place
    bool closed = false;
    ReadToClose(idle.front().get(), kPatienceMs, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(served.counts().timed_out, 0);
}

// A client that sends a byte now and then never keeps its connection past the limit: a
// byte every 200 ms for as long as the test's patience past a limit of 2 s, and it must have
// been closed, and counted as timed out.
TEST(HttpFrontTest, ASlowSenderIsCutOffAtTheConnectionsLimit) {
    usage::HttpLimits limits;
    limits.seconds = 2;
    Served served(limits);
    platform::ScopedSocket socket = Open(served.port());
    SendAll(socket.get(), "GET / HTTP/1.1\r\nX-Slow: ");
    const int64_t give_up = platform::NowMs() + 2000 + kPatienceMs;
    bool closed = false;
    while (!closed && platform::NowMs() < give_up) {
        SendAll(socket.get(), "a");
        ReadToClose(socket.get(), 200, closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(served.counts().timed_out, 1);
}

}  // namespace
