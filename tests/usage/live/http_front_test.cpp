#include "usage/live/http_front.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace {

// A front on a free loopback port, answering every request with "hello", served on a thread
// of its own until the test ends.
class Served {
  public:
    explicit Served(const usage::HttpLimits& limits, const std::string& allow = "") {
        usage::AllowList allowed;
        std::string error;
        EXPECT_TRUE(allow.empty() || allowed.Parse(allow, error)) << error;
        front_ = std::make_unique<usage::HttpFront>(
            [](const std::string& method, const std::string& path) {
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
        front_->Stop();
        thread_.join();
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    usage::HttpCounts counts() const { return front_->counts(); }

  private:
    std::unique_ptr<usage::HttpFront> front_;
    int port_ = -1;
    std::thread thread_;
};

platform::ScopedSocket Open(uint16_t port) {
    platform::ScopedSocket socket = platform::Connect("127.0.0.1", port, 2000);
    EXPECT_TRUE(socket);
    return socket;
}

void SendAll(platform::Socket socket, const std::string& bytes) {
    size_t sent = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < bytes.size() && std::chrono::steady_clock::now() < give_up) {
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
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < give_up) {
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
    return ReadToClose(socket.get(), 5000, closed);
}

TEST(HttpFrontTest, AnswersOneRequestAndCloses) {
    Served served({});
    bool closed = false;
    platform::ScopedSocket socket = Open(served.port());
    SendAll(socket.get(), "GET /metrics?x=1 HTTP/1.1\r\nHost: here\r\n\r\n");
    const std::string answer = ReadToClose(socket.get(), 5000, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_NE(answer.find("hello GET /metrics"), std::string::npos);
}

// Requests past the limits get a short refusal from the library, or none; a body is never
// read, so its size does not matter.
TEST(HttpFrontTest, RequestsPastTheLimitsAreNotAnswered) {
    usage::HttpLimits limits;
    limits.request_bytes = 4096;
    limits.headers = 8;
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
         "HTTP/1.1 400"},
        {"a huge request line", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", ""},
        {"too many headers", many_headers, "HTTP/1.1 431"},
        {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"a large body, which is never read",
         "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(64 * 1024, 'b'),
         "HTTP/1.1 200"},
        {"no request line", "\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string answer = Ask(served.port(), each.request);
        const std::string status = each.status;
        EXPECT_EQ(status.empty() ? answer : answer.substr(0, status.size()), status) << answer;
    }
    // The front answers as before.
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.0\r\n\r\n").find("hello GET /"), std::string::npos);
}

TEST(HttpFrontTest, AnAddressNotAllowedIsClosedAndCounted) {
    Served served({}, "10.0.0.0/8");
    bool closed = false;
    platform::ScopedSocket socket = Open(served.port());
    SendAll(socket.get(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadToClose(socket.get(), 5000, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(served.counts().refused_not_allowed, 1);
}

// Connections that send nothing wait without a thread, many of them from one address, while
// that address is still answered; each is closed at its time limit.
TEST(HttpFrontTest, IdleConnectionsWaitWithoutHoldingOthersUp) {
    usage::HttpLimits limits;
    limits.connections = 2;
    limits.per_address = 1;
    limits.seconds = 2;
    Served served(limits);
    std::vector<platform::ScopedSocket> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(Open(served.port()));
    }
    for (int i = 0; i < 100 && served.counts().waiting < 50; ++i) {
        platform::SleepMs(20);
    }
    EXPECT_EQ(served.counts().waiting, 50);
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n").find("hello"), std::string::npos);

    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    for (platform::ScopedSocket& socket : idle) {
        ReadToClose(socket.get(), 6000, closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(served.counts().timed_out, 50);
    EXPECT_EQ(served.counts().waiting, 0);
}

// Connections whose request is arriving are answered a few at a time, and from one address
// fewer; the others are closed unanswered and counted.
TEST(HttpFrontTest, AnswersAtOnceAreBoundedInAllAndPerAddress) {
    usage::HttpLimits limits;
    limits.connections = 2;
    limits.per_address = 1;
    limits.seconds = 3;
    Served served(limits);
    platform::ScopedSocket started = Open(served.port());
    SendAll(started.get(), "GET / HTTP/1.1\r\n");  // and nothing more for now
    for (int i = 0; i < 100 && served.counts().open < 1; ++i) {
        platform::SleepMs(20);
    }
    ASSERT_EQ(served.counts().open, 1);
    EXPECT_EQ(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(served.counts().refused_busy, 1);
    SendAll(started.get(), "\r\n");
    bool closed = false;
    EXPECT_NE(ReadToClose(started.get(), 5000, closed).find("hello"), std::string::npos);
    EXPECT_NE(Ask(served.port(), "GET / HTTP/1.1\r\n\r\n").find("hello"), std::string::npos);
}

// A client that sends a byte now and then never keeps its connection past the limit.
TEST(HttpFrontTest, ASlowSenderIsCutOffAtTheConnectionsLimit) {
    usage::HttpLimits limits;
    limits.seconds = 2;
    Served served(limits);
    platform::ScopedSocket socket = Open(served.port());
    const std::string request = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        SendAll(socket.get(), request.substr(i, 1));
        ReadToClose(socket.get(), 200, closed);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

}  // namespace
