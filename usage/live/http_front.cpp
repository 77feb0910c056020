#include "usage/live/http_front.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "httplib.h"

namespace usage {
namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the next byte of a request, or for room to send the next bytes; the
// connection's own limit bounds the whole.
constexpr time_t kIdleSeconds = 2;

// Set while the accepting thread runs a connection's task itself because every connection
// thread is taken: that connection is closed unanswered.
thread_local bool t_over_limit = false;

// A thread for each connection answered, up to a limit; past it the accepting thread closes
// the connection at once, so that a flood of connections never queues a scrape behind it.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(int most) : most_(most) {}

    void enqueue(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_ < most_) {
                ++running_;
                std::thread(&ConnectionThreads::Run, this, std::move(task)).detach();
                return;
            }
        }
        t_over_limit = true;
        task();
        t_over_limit = false;
    }

    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    void Run(std::function<void()> task) {
        task();
        task = nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) {
            done_.notify_all();
        }
    }

    const int most_;
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

// The library's socket stream, with a budget of bytes to read and a time to be done by.
class BoundedStream : public httplib::Stream {
  public:
    BoundedStream(httplib::Stream& stream, size_t budget, Clock::time_point deadline)
        : stream_(stream), budget_(budget), deadline_(deadline) {}

    bool is_readable() const override { return InTime() && stream_.is_readable(); }
    bool is_writable() const override { return InTime() && stream_.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (!InTime() || budget_ == 0) {
            return -1;
        }
        const ssize_t got = stream_.read(ptr, std::min(size, budget_));
        if (got > 0) {
            budget_ -= static_cast<size_t>(got);
        }
        return got;
    }
    ssize_t write(const char* ptr, size_t size) override {
        return InTime() ? stream_.write(ptr, size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        stream_.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        stream_.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return stream_.socket(); }

  private:
    bool InTime() const { return Clock::now() < deadline_; }

    httplib::Stream& stream_;
    size_t budget_;
    const Clock::time_point deadline_;
};

}  // namespace

struct HttpFront::Impl : public httplib::Server {
    Impl(HttpHandler answer, const HttpLimits& bounds, const AllowList& allowed)
        : handler(std::move(answer)), limits(bounds), allow(allowed) {
        const int connections = std::max(1, limits.connections);
        new_task_queue = [connections] { return new ConnectionThreads(connections); };
        set_read_timeout(kIdleSeconds, 0);
        set_write_timeout(kIdleSeconds, 0);
        set_payload_max_length(limits.request_bytes);
        set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                Answer(request, response);
                return HandlerResponse::Handled;
            });
    }

    // The library's own handling of a connection, bounded.
    bool process_and_close_socket(socket_t sock) override {
        std::string peer;
        int port = 0;
        httplib::detail::get_remote_ip_and_port(sock, peer, port);
        bool answered = false;
        if (!allow.Allows(peer)) {
            ++refused_not_allowed;
        } else if (t_over_limit || !Enter(peer)) {
            ++refused_busy;
        } else {
            answered = AnswerConnection(sock);
            Leave(peer);
        }
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
        return answered;
    }

    bool AnswerConnection(socket_t sock) {
        const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, limits.seconds));
        httplib::detail::SocketStream socket_stream(sock, kIdleSeconds, 0, kIdleSeconds, 0);
        BoundedStream stream(socket_stream, limits.request_bytes, deadline);
        bool closed = false;
        return process_request(stream, true, closed, nullptr);
    }

    void Answer(const httplib::Request& request, httplib::Response& response) {
        if (request.headers.size() > limits.headers + kHeadersOfTheLibrary) {
            response.status = 431;
            response.set_content("too many header fields\n", "text/plain; charset=utf-8");
            return;
        }
        const HttpReply reply = handler(request.method, request.path);
        response.status = reply.status;
        for (const auto& header : reply.headers) {
            response.set_header(header.first, header.second);
        }
        if (reply.body && !reply.body->empty()) {
            const std::shared_ptr<const std::string> body = reply.body;
            response.set_content_provider(
                body->size(), reply.content_type,
                [body](size_t offset, size_t length, httplib::DataSink& sink) {
                    return sink.write(body->data() + offset, length);
                });
        }
    }

    // Counts a connection from `peer` in; false when the address has its share already.
    bool Enter(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        int& from_peer = open_by_peer[peer];
        if (from_peer >= std::max(1, limits.per_address)) {
            return false;
        }
        ++from_peer;
        ++open;
        return true;
    }

    void Leave(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        if (--open_by_peer[peer] <= 0) {
            open_by_peer.erase(peer);
        }
        --open;
    }

    // The library adds the peer's and its own address and port to the headers it read.
    static constexpr size_t kHeadersOfTheLibrary = 4;

    HttpHandler handler;
    const HttpLimits limits;
    const AllowList allow;
    std::atomic<int64_t> refused_not_allowed{0};
    std::atomic<int64_t> refused_busy{0};
    std::mutex mutex;
    std::unordered_map<std::string, int> open_by_peer;
    int64_t open = 0;
};

HttpFront::HttpFront(HttpHandler handler, const HttpLimits& limits, const AllowList& allow)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, allow)) {}

HttpFront::~HttpFront() = default;

int HttpFront::Bind(const ListenAddress& where, std::string& error) {
    const int port =
        where.port == 0
            ? impl_->bind_to_any_port(where.host)
            : (impl_->bind_to_port(where.host, where.port) ? static_cast<int>(where.port) : -1);
    if (port < 0) {
        error = "cannot listen on " + where.host + ":" + std::to_string(where.port) +
                " (the port is taken, or the address is not this machine's)";
    }
    return port;
}

bool HttpFront::Serve() {
    return impl_->listen_after_bind();
}

void HttpFront::Stop() {
    impl_->stop();
}

HttpCounts HttpFront::counts() const {
    HttpCounts counts;
    counts.refused_not_allowed = impl_->refused_not_allowed;
    counts.refused_busy = impl_->refused_busy;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    counts.open = impl_->open;
    return counts;
}

}  // namespace usage
