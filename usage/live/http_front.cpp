#include "usage/live/http_front.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "httplib.h"
#include "platform/net.h"

namespace usage {
namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for the next byte of a request, or for room to send the next bytes; the
// connection's own limit bounds the whole.
constexpr time_t kIdleSeconds = 2;

// The library hands each accepted connection to its task queue; this one runs the task at
// once, on the accepting thread, where the front parks the connection (see Impl).
class RunAtOnce : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override {}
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

// A connection accepted and not yet answered.
struct Waiting {
    socket_t sock;
    std::string peer;
    Clock::time_point deadline;
};

// The front. An accepted connection waits in one room, with every other connection that has
// sent nothing yet, watched by one thread: so a thousand idle connections cost a thousand
// sockets and no thread. Once a connection's request starts to arrive it gets a thread of
// its own, up to a limit in all and from one address; past the limits it is closed at once.
// A connection is closed at its deadline wherever it is.
struct HttpFront::Impl : public httplib::Server {
    Impl(HttpHandler answer, const HttpLimits& bounds, const AllowList& allowed)
        : handler(std::move(answer)), limits(bounds), allow(allowed) {
        new_task_queue = [] { return new RunAtOnce; };
        set_read_timeout(kIdleSeconds, 0);
        set_write_timeout(kIdleSeconds, 0);
        set_payload_max_length(limits.request_bytes);
        // The library's default lets a second program share the port and take half of its
        // connections.
        set_socket_options(
            [](socket_t sock) { platform::ListenAlone(static_cast<platform::Socket>(sock)); });
        set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                Answer(request, response);
                return HandlerResponse::Handled;
            });
        const int budget = platform::OpenHandleBudget() - kHandlesKept;
        room_size = std::max(1, std::min(kLargestRoom, budget - limits.connections));
    }

    // On the accepting thread: the connection waits in the room, or is closed.
    bool process_and_close_socket(socket_t sock) override {
        std::string peer;
        int port = 0;
        httplib::detail::get_remote_ip_and_port(sock, peer, port);
        if (!allow.Allows(peer)) {
            ++refused_not_allowed;
            Close(sock);
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, limits.seconds));
        std::lock_guard<std::mutex> lock(mutex);
        int& from_peer = waiting_by_peer[peer];
        if (stopping || static_cast<int>(room.size()) >= room_size ||
            from_peer >= std::max(1, room_size / kRoomShares)) {
            if (from_peer == 0) {
                waiting_by_peer.erase(peer);
            }
            ++refused_busy;
            Close(sock);
            return false;
        }
        ++from_peer;
        room.push_back({sock, peer, deadline});
        room_changed.notify_one();
        return true;
    }

    // The room's thread: hands on the connections whose request arrives, and closes those
    // past their deadline.
    void WatchRoom() {
        std::vector<platform::Socket> sockets;
        std::vector<char> ready;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                room_changed.wait(lock, [this] { return stopping || !room.empty(); });
                if (stopping) {
                    return;
                }
                sockets.clear();
                for (const Waiting& waiting : room) {
                    sockets.push_back(static_cast<platform::Socket>(waiting.sock));
                }
            }
            platform::WaitReadable(sockets, ready, kRoomLookMs);
            std::lock_guard<std::mutex> lock(mutex);
            const auto now = Clock::now();
            // The room only grew meanwhile: its first sockets.size() are those looked at.
            for (size_t i = sockets.size(); i-- > 0;) {
                Waiting waiting = room[i];
                if (!ready[i] && now < waiting.deadline) {
                    continue;
                }
                room.erase(room.begin() + static_cast<std::ptrdiff_t>(i));
                if (--waiting_by_peer[waiting.peer] <= 0) {
                    waiting_by_peer.erase(waiting.peer);
                }
                if (!ready[i]) {
                    ++timed_out;
                    Close(waiting.sock);
                } else if (!StartAnswering(waiting)) {
                    ++refused_busy;
                    Close(waiting.sock);
                }
            }
        }
    }

    // Called with the lock held.
    bool StartAnswering(const Waiting& waiting) {
        int& from_peer = answering_by_peer[waiting.peer];
        if (answering >= std::max(1, limits.connections) ||
            from_peer >= std::max(1, limits.per_address)) {
            if (from_peer == 0) {
                answering_by_peer.erase(waiting.peer);
            }
            return false;
        }
        ++from_peer;
        ++answering;
        std::thread(&Impl::AnswerConnection, this, waiting).detach();
        return true;
    }

    void AnswerConnection(Waiting waiting) {
        {
            httplib::detail::SocketStream socket_stream(waiting.sock, kIdleSeconds, 0, kIdleSeconds,
                                                        0);
            BoundedStream stream(socket_stream, limits.request_bytes, waiting.deadline);
            bool closed = false;
            process_request(stream, true, closed, nullptr);
        }
        {
            // The place is given back before the close, so a client that saw its answer end
            // finds it free when it connects again.
            std::lock_guard<std::mutex> lock(mutex);
            if (--answering_by_peer[waiting.peer] <= 0) {
                answering_by_peer.erase(waiting.peer);
            }
            if (--answering == 0) {
                room_changed.notify_all();
            }
        }
        Close(waiting.sock);  // touches nothing of the front, which may be gone by now
    }

    // After the listener stopped: the room's connections are closed, and the answers being
    // sent are waited for (each ends by its deadline).
    void StopRoom() {
        std::unique_lock<std::mutex> lock(mutex);
        stopping = true;
        room_changed.notify_all();
        lock.unlock();
        if (room_thread.joinable()) {
            room_thread.join();
        }
        lock.lock();
        for (const Waiting& waiting : room) {
            Close(waiting.sock);
        }
        room.clear();
        room_changed.wait(lock, [this] { return answering == 0; });
    }

    static void Close(socket_t sock) {
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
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
        static const auto kNothing = std::make_shared<const std::string>();
        const std::shared_ptr<const std::string> body = reply.body ? reply.body : kNothing;
        const std::shared_ptr<const std::string> tail = reply.tail ? reply.tail : kNothing;
        if (!body->empty() || !tail->empty()) {
            response.set_content_provider(
                body->size() + tail->size(), reply.content_type,
                [body, tail](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset < body->size()) {
                        return sink.write(body->data() + offset,
                                          std::min(length, body->size() - offset));
                    }
                    return sink.write(tail->data() + (offset - body->size()), length);
                });
        }
    }

    // The library adds the peer's and its own address and port to the headers it read.
    static constexpr size_t kHeadersOfTheLibrary = 4;
    // Connections waiting at most: a select() on Windows takes 2048 sockets.
    static constexpr int kLargestRoom = 2000;
    // One address may fill this share of the room.
    static constexpr int kRoomShares = 4;
    // Handles kept for everything else: the log, the model file, the listener.
    static constexpr int kHandlesKept = 64;
    // How long the room waits for requests before it looks at new connections and deadlines.
    static constexpr int kRoomLookMs = 20;

    HttpHandler handler;
    const HttpLimits limits;
    const AllowList allow;
    int room_size = 0;
    std::atomic<int64_t> refused_not_allowed{0};
    std::atomic<int64_t> refused_busy{0};
    std::atomic<int64_t> timed_out{0};
    std::mutex mutex;
    std::condition_variable room_changed;
    std::vector<Waiting> room;
    std::unordered_map<std::string, int> waiting_by_peer;
    std::unordered_map<std::string, int> answering_by_peer;
    int64_t answering = 0;
    bool stopping = false;
    std::thread room_thread;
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
    impl_->room_thread = std::thread(&Impl::WatchRoom, impl_.get());
    const bool listened = impl_->listen_after_bind();
    impl_->StopRoom();
    return listened;
}

void HttpFront::Stop() {
    impl_->stop();
}

HttpCounts HttpFront::counts() const {
    HttpCounts counts;
    counts.refused_not_allowed = impl_->refused_not_allowed;
    counts.refused_busy = impl_->refused_busy;
    counts.timed_out = impl_->timed_out;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    counts.waiting = static_cast<int64_t>(impl_->room.size());
    counts.open = impl_->answering;
    return counts;
}

}  // namespace usage
