#include "usage/live/http_front.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/net.h"
#include "usage/live/http_request.h"

namespace usage {
namespace {

// Connections waiting at most: a select() on Windows takes 2048 sockets.
constexpr int kLargestRoom = 2000;
// One address may fill this share of the room.
constexpr int kRoomShares = 4;
// Handles kept for everything else: the log, the model file, the listener.
constexpr int kHandlesKept = 64;
// The room's longest sleep: it wakes sooner for a deadline, a connection or a request.
constexpr int kLongestSleepMs = 1000;
// How long an answered connection is read to its end, so that a request's unread bytes
// (a body nobody asked for) cannot turn the close into a reset that loses the answer.
constexpr int kDrainMs = 500;

// Sends all of `bytes` by `deadline`; false when the peer stops taking them in time.
bool SendBy(platform::Socket socket, const std::string& bytes, int64_t deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
        const int n = platform::Send(socket, bytes.data() + sent, chunk);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        const int64_t left = deadline - platform::NowMs();
        if (n != platform::kWouldBlock || left <= 0 ||
            platform::WaitWritable(socket, static_cast<int>(left)) < 0) {
            return false;
        }
    }
    return true;
}

// Reads and drops what the peer sent beyond its request head (a body nobody asked for), until
// nothing more comes for a moment, it closes, or `deadline`. A peer that left nothing unread
// costs one look.
void Drain(platform::Socket socket, int64_t deadline) {
    constexpr int kQuietMs = 50;
    char sink[4096];
    std::vector<char> ready;
    bool dropped = false;  // some came: more may be on its way
    bool waited = false;
    for (;;) {
        const int n = platform::Receive(socket, sink, sizeof sink);
        if (n > 0) {
            dropped = true;
            waited = false;
            continue;
        }
        const int64_t left = deadline - platform::NowMs();
        if (n != platform::kWouldBlock || !dropped || waited || left <= 0) {
            return;
        }
        platform::WaitReadable({socket}, ready,
                               static_cast<int>(std::min<int64_t>(left, kQuietMs)));
        waited = true;
    }
}

// The status line and header fields of an answer; every answer closes its connection.
std::string HeadOf(int status, const std::string& content_type, size_t length,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    if (status != 204) {  // an answer with no content says nothing of its length
        head += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(length) +
                "\r\n";
    }
    for (const auto& header : headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    return head + "Connection: close\r\n\r\n";
}

}  // namespace

// A connection accepted and not yet answered: what it has sent so far, and when it must be
// done.
struct Waiting {
    platform::ScopedSocket socket;
    std::string peer;
    int64_t deadline = 0;
    std::string received;
    // Refused with a short answer, and read to its end before the close, so that unread
    // bytes cannot turn the close into a reset that loses the answer.
    bool draining = false;
};

// The front. Every connection waits in one room, watched by the thread that serves, until
// its request head has arrived whole: so idle and slow connections cost a socket and a few
// bytes each, and no thread, and a whole request never waits behind them. A whole request is
// answered on a thread of its own, up to a limit in all and from one address; past the limits
// it is closed at once. A connection is closed at its deadline wherever it is.
struct HttpFront::Impl {
    Impl(HttpHandler answer, const HttpLimits& bounds, const AllowList& allowed)
        : handler(std::move(answer)), limits(bounds), allow(allowed) {
        const int budget = platform::OpenHandleBudget() - kHandlesKept;
        room_size = std::max(1, std::min(kLargestRoom, budget - limits.connections));
    }

    int Bind(const ListenAddress& where, std::string& error) {
        platform::NetStartup();
        listener = platform::TcpSocket();
        // Never a port that another program listens on, and so never half its connections.
        if (listener) {
            platform::ListenAlone(listener.get());
        }
        if (!listener || !platform::BindTo(listener.get(), where.host, where.port) ||
            !platform::Listen(listener.get(), kBacklog) ||
            !platform::SetNonBlocking(listener.get())) {
            listener.reset();
            error = "cannot listen on " + where.host + ":" + std::to_string(where.port) +
                    " (the port is taken, or the address is not this machine's)";
            return -1;
        }
        host = where.host == "0.0.0.0" ? "127.0.0.1" : where.host;
        port = platform::LocalPort(listener.get());
        return port;
    }

    bool Serve() {
        if (!listener) {
            return false;
        }
        std::vector<platform::Socket> sockets;
        std::vector<char> ready;
        bool failed = false;
        while (!stopping && !failed) {
            sockets.assign(1, listener.get());
            int64_t next = platform::NowMs() + kLongestSleepMs;
            for (const Waiting& waiting : room) {
                sockets.push_back(waiting.socket.get());
                next = std::min(next, waiting.deadline);
            }
            const int wait = static_cast<int>(std::max<int64_t>(0, next - platform::NowMs()));
            failed = platform::WaitReadable(sockets, ready, wait) < 0;
            // Those looked at first: accepting adds to the end of the room.
            ReadRequests(ready);
            if (ready[0] != 0) {
                AcceptAll();
            }
        }
        CloseRoom();
        return !failed;
    }

    void Stop() {
        stopping = true;
        // Wakes the room at once; it also looks at the flag by itself within a second.
        platform::Connect(host, static_cast<uint16_t>(port), 1000);
    }

    // From the room's thread: takes in the connections waiting on the listener, up to a
    // batch, and reads what each has sent already. A deep queue is emptied over a few turns
    // of the room, so that a newcomer is read before enough others come after it from its
    // address to make it the oldest there, and gets closed to make room.
    void AcceptAll() {
        for (int batch = 0; batch < kAcceptBatch; ++batch) {
            std::string peer;
            bool would_block = false;
            platform::ScopedSocket socket = platform::Accept(listener.get(), peer, would_block);
            if (!socket) {
                return;  // none left, or a connection gone before it was taken
            }
            if (!allow.Allows(peer)) {
                ++refused_not_allowed;
                continue;  // closed by its owner
            }
            Admit(std::move(socket), peer);
        }
    }

    // A full room, or an address at its share, makes room by closing the connection that has
    // waited longest (of the address, where it is the address's share that is full), so that
    // a newcomer, such as a scrape, always gets in and idle connections cannot lock it out.
    void Admit(platform::ScopedSocket socket, const std::string& peer) {
        int& from_peer = waiting_by_peer[peer];
        const int share = std::max(1, room_size / kRoomShares);
        if (from_peer >= share || static_cast<int>(room.size()) >= room_size) {
            const bool of_peer = from_peer >= share;
            for (size_t i = 0; i < room.size(); ++i) {
                if (!of_peer || room[i].peer == peer) {
                    ++refused_busy;
                    Leave(i);
                    break;
                }
            }
        }
        Waiting waiting;
        waiting.socket = std::move(socket);
        waiting.peer = peer;
        waiting.deadline = platform::NowMs() + 1000LL * std::max(1, limits.seconds);
        ++waiting_by_peer[peer];
        room.push_back(std::move(waiting));
        waiting_now = static_cast<int64_t>(room.size());
        // A client sends its request right after connecting: a whole head is answered (or
        // refused) at once, and never waits in the room behind a flood.
        ReadOne(room.size() - 1, platform::NowMs());
    }

    // Takes the connection at `index` out of the room; its socket goes with it.
    Waiting Leave(size_t index) {
        Waiting left = std::move(room[index]);
        room.erase(room.begin() + static_cast<std::ptrdiff_t>(index));
        waiting_now = static_cast<int64_t>(room.size());
        if (--waiting_by_peer[left.peer] <= 0) {
            waiting_by_peer.erase(left.peer);
        }
        return left;
    }

    // From the room's thread: reads what came on the first ready.size() - 1 connections, and
    // closes those past their deadline.
    void ReadRequests(const std::vector<char>& ready) {
        const int64_t now = platform::NowMs();
        for (size_t i = ready.size() - 1; i-- > 0;) {
            if (ready[i + 1] != 0) {
                ReadOne(i, now);
            } else if (room[i].deadline <= now) {
                timed_out += room[i].draining ? 0 : 1;
                Leave(i);
            }
        }
    }

    // Reads what came on the connection at `index`; it leaves the room once gone, once its
    // head is whole (answered or refused), or once its time is up. Those after it in the room
    // keep their places.
    void ReadOne(size_t index, int64_t now) {
        Waiting& waiting = room[index];
        char chunk[4096];
        if (waiting.draining) {
            const int n = platform::Receive(waiting.socket.get(), chunk, sizeof chunk);
            if (n == 0 || (n < 0 && n != platform::kWouldBlock)) {
                Leave(index);
            }
            return;
        }
        const size_t room_left = limits.request_bytes - waiting.received.size();
        const int n = platform::Receive(waiting.socket.get(), chunk,
                                        static_cast<int>(std::min(sizeof chunk, room_left)));
        if (n == platform::kWouldBlock) {
            return;
        }
        if (n <= 0) {
            Leave(index);  // gone before its request was whole
            return;
        }
        const size_t before = waiting.received.size();
        waiting.received.append(chunk, static_cast<size_t>(n));
        const bool whole = HeadEnd(waiting.received, before) != std::string::npos;
        if (whole || waiting.received.size() >= limits.request_bytes) {
            Received(index);
        } else if (waiting.deadline <= now) {
            ++timed_out;
            Leave(index);
        }
    }

    // The connection at `index`, whose head ended or filled its bytes: answered on a thread
    // of its own, or refused.
    void Received(size_t index) {
        RequestHead head;
        int status = 0;
        Waiting& refused = room[index];
        const HeadState state =
            ReadRequestHead(refused.received, limits.request_bytes, limits.headers, head, status);
        if (state == HeadState::kRefused) {
            // A short answer that fits any socket's buffer: no thread is worth it.
            const std::string text = std::string(ReasonPhrase(status)) + "\n";
            const std::string answer =
                HeadOf(status, "text/plain; charset=utf-8", text.size(), limits.answer_headers) +
                text;
            platform::Send(refused.socket.get(), answer.data(), static_cast<int>(answer.size()));
            platform::ShutdownSend(refused.socket.get());
            refused.received = std::string();
            refused.draining = true;
            refused.deadline = std::min(refused.deadline, platform::NowMs() + kDrainMs);
            return;
        }
        Waiting waiting = Leave(index);
        const std::string peer = waiting.peer;  // the thread's arguments take the original
        std::lock_guard<std::mutex> lock(mutex);
        int& from_peer = answering_by_peer[peer];
        if (answering < std::max(1, limits.connections) &&
            from_peer < std::max(1, limits.per_address) &&
            StartAnswering(std::move(waiting), std::move(head))) {
            ++from_peer;
            ++answering;
            return;
        }
        if (from_peer == 0) {
            answering_by_peer.erase(peer);
        }
        ++refused_busy;  // closed unanswered by its owner
    }

    // False when no thread can be had: the connection is then as busy as it gets.
    bool StartAnswering(Waiting waiting, RequestHead head) {
        try {
            std::thread(&Impl::AnswerConnection, this, std::move(waiting), std::move(head))
                .detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void AnswerConnection(Waiting waiting, RequestHead head) {
        const platform::Socket socket = waiting.socket.get();
        const HttpReply reply = handler(head.method, head.path, head.query);
        const size_t length =
            (reply.body ? reply.body->size() : 0) + (reply.tail ? reply.tail->size() : 0);
        const bool sent =
            SendBy(socket, HeadOf(reply.status, reply.content_type, length, reply.headers),
                   waiting.deadline) &&
            (head.method == "HEAD" ||
             ((!reply.body || SendBy(socket, *reply.body, waiting.deadline)) &&
              (!reply.tail || SendBy(socket, *reply.tail, waiting.deadline))));
        if (sent) {
            Drain(socket, std::min(waiting.deadline, platform::NowMs() + kDrainMs));
        }
        {
            // The place is given back before the close, so a client that saw its answer end
            // finds it free when it connects again.
            std::lock_guard<std::mutex> lock(mutex);
            if (--answering_by_peer[waiting.peer] <= 0) {
                answering_by_peer.erase(waiting.peer);
            }
            if (--answering == 0) {
                answers_done.notify_all();
            }
        }
        waiting.socket.reset();  // touches nothing of the front, which may be gone by now
    }

    // After the loop: the room's connections are closed, and the answers being sent are
    // waited for (each ends by its deadline).
    void CloseRoom() {
        room.clear();
        waiting_now = 0;
        waiting_by_peer.clear();
        listener.reset();
        std::unique_lock<std::mutex> lock(mutex);
        answers_done.wait(lock, [this] { return answering == 0; });
    }

    // Deep enough for a burst of connections while the thread that takes them is off the
    // processor: a flood reconnecting thousands of times a second kept a queue of 128 full,
    // and a scrape that found it full waited a second for the system to retry it. The system
    // caps it (net.core.somaxconn).
    static constexpr int kBacklog = 4096;
    static constexpr int kAcceptBatch = 256;

    HttpHandler handler;
    const HttpLimits limits;
    const AllowList allow;
    int room_size = 0;
    platform::ScopedSocket listener;
    std::string host;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> refused_not_allowed{0};
    std::atomic<int64_t> refused_busy{0};
    std::atomic<int64_t> timed_out{0};
    std::atomic<int64_t> waiting_now{0};
    // The room and its counts per address are the serving thread's alone; the mutex guards
    // what the answering threads share with it.
    std::deque<Waiting> room;  // in the order of arrival: the oldest first
    std::unordered_map<std::string, int> waiting_by_peer;
    std::mutex mutex;
    std::condition_variable answers_done;
    std::unordered_map<std::string, int> answering_by_peer;
    int64_t answering = 0;
};

HttpFront::HttpFront(HttpHandler handler, const HttpLimits& limits, const AllowList& allow)
    : impl_(std::make_unique<Impl>(std::move(handler), limits, allow)) {}

HttpFront::~HttpFront() = default;

int HttpFront::Bind(const ListenAddress& where, std::string& error) {
    return impl_->Bind(where, error);
}

bool HttpFront::Serve() {
    return impl_->Serve();
}

void HttpFront::Stop() {
    impl_->Stop();
}

HttpCounts HttpFront::counts() const {
    HttpCounts counts;
    counts.refused_not_allowed = impl_->refused_not_allowed;
    counts.refused_busy = impl_->refused_busy;
    counts.timed_out = impl_->timed_out;
    counts.waiting = impl_->waiting_now;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    counts.open = impl_->answering;
    return counts;
}

}  // namespace usage
