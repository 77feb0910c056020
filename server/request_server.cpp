#include "server/request_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/immortal.h"
#include "common/log_layout.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/text_file.h"
#include "server/activity_log.h"
#include "server/carried_seats.h"
#include "server/policy_gate.h"
#include "server/request.h"
#include "server/shared_seats.h"
#include "store/model_file.h"

CReadLicense& TheModelStore() {
    // Never destroyed: the service ends by ending the process while this thread may still be
    // serving, and the static destructors must not pull the table out from under it.
    static qav::Immortal<CReadLicense> store;
    return *store;
}

namespace {

constexpr int kReceiveSize = qav::layout::kReceiveSize;
constexpr int kBacklog = 10;
// A failing accept, or a wait for readiness that fails for good (not a time-out), is retried
// after a pause that doubles up to a second, so a lasting failure (out of descriptors, say)
// neither spins a core nor writes anything.
constexpr int kFirstPauseMs = 10;
constexpr int kLongestPauseMs = 1000;
constexpr int kLongestWaitMs = 1000;
constexpr int kStopCheckMs = 100;
constexpr int kAcceptBurst = 64;
constexpr int kLookEvery = 8;  // admissions of a burst between looks at the queue's length
// Connections taken from the listen queue ahead of their admission, at most: the short queue
// is emptied whole at a look, within what the process may hold open.
constexpr int kMostAhead = 256;
// Descriptors kept free of waiting connections, whatever the process's limit: the standard
// streams, the listener, the connection in hand, the variable table and its lock, the log,
// the event log, and the service's own control and status files.
constexpr int kReservedHandles = 16;

struct Waiting {
    platform::ScopedSocket socket;
    std::string address;
    int64_t deadline;
};

// Taken from the listen queue ahead of serving it.
struct Arrival {
    platform::ScopedSocket socket;
    std::string address;
};

// Accepts connections and serves each one when its request has arrived, so that a silent
// client holds only its own connection. Requests are still served strictly one at a time.
class ServingLoop {
  public:
    ServingLoop(CReadLicense& store, platform::Socket listener, const ServeOptions& options)
        : store_(store),
          listener_(listener),
          options_(options),
          net_(options.net),
          open_budget_(std::max(2, platform::OpenHandleBudget() - kReservedHandles)),
          max_waiting_(std::max(1, std::min(options.max_waiting, open_budget_ - 1))) {}

    void Run() {
        std::vector<platform::Socket> sockets;
        std::vector<char> ready;
        while (!Stopped()) {
            const bool accepting = platform::NowMs() >= accept_resume_;
            sockets.clear();
            if (accepting) {
                sockets.push_back(listener_);
            }
            for (const Waiting& w : waiting_) {
                sockets.push_back(w.socket.get());
            }
            const bool waited = net_.wait(sockets, ready, WaitTimeout(accepting)) >= 0;
            ServeWaiting(ready, accepting ? 1 : 0);  // on failure, those whose time is up
            if (!drained_.empty() || (waited && accepting && ready[0])) {
                AcceptPending();
            }
            if (!waited) {
                platform::SleepMs(wait_pause_);
                wait_pause_ = std::min(wait_pause_ * 2, kLongestPauseMs);
                continue;
            }
            wait_pause_ = kFirstPauseMs;
        }
        waiting_.clear();  // closes them
    }

  private:
    bool Stopped() const { return options_.stop != nullptr && options_.stop->load(); }

    int WaitTimeout(bool accepting) const {
        if (!drained_.empty()) {
            return 0;  // accepted beyond the last burst: only a look, then they are admitted
        }
        const int64_t now = platform::NowMs();
        int64_t until = now + (options_.stop != nullptr ? kStopCheckMs : kLongestWaitMs);
        if (!accepting && accept_resume_ < until) {
            until = accept_resume_;
        }
        if (!waiting_.empty() && waiting_.front().deadline < until) {
            until = waiting_.front().deadline;  // the oldest connection expires first
        }
        return until > now ? static_cast<int>(until - now) : 0;
    }

    // Serves, in the order of their arrival, the connections whose request has come and
    // those whose wait is over; keeps the others waiting.
    void ServeWaiting(const std::vector<char>& ready, size_t first) {
        const int64_t now = platform::NowMs();
        size_t kept = 0;
        bool served = false;
        for (size_t i = 0; i < waiting_.size(); ++i) {
            const bool readable = ready[first + i] != 0;
            if (readable || waiting_[i].deadline <= now) {
                if (served) {
                    DrainListenQueue();  // the short queue fills while a long pass serves
                }
                Serve(waiting_[i]);
                served = true;
            } else if (kept++ != i) {
                waiting_[kept - 1] = std::move(waiting_[i]);
            }
        }
        waiting_.resize(kept);
    }

    // Admits up to a burst of connections in the order they were accepted. While clients
    // arrive no faster than one for each served, taking one from the queue after serving
    // another finds it there already, and the loop seldom pays for an accept that finds the
    // queue empty or for a wait. Once the queue is seen to fill (two or more found at one
    // look), and for as long as connections taken ahead are still to be admitted, it is
    // emptied ahead of each admission instead, so that the short queue does not overflow
    // while we serve; every few admissions it is looked at to tell.
    void AcceptPending() {
        for (int admitted = 0; admitted < kAcceptBurst; ++admitted) {
            if (backlogged_ || !drained_.empty() || admitted % kLookEvery == kLookEvery - 1) {
                DrainListenQueue();
            } else {
                Arrival arrival;
                if (!AcceptOne(arrival)) {
                    return;
                }
                drained_.push_back(std::move(arrival));
            }
            if (drained_.empty()) {
                return;
            }
            Arrival arrival = std::move(drained_.front());
            drained_.pop_front();
            Admit(std::move(arrival.socket), arrival.address);
        }
    }

    // One connection from the listen queue; false when it is empty, accepting is paused or
    // accepting failed.
    bool AcceptOne(Arrival& arrival) {
        if (platform::NowMs() < accept_resume_) {
            return false;
        }
        bool would_block = false;
        arrival.socket = net_.accept(listener_, arrival.address, would_block);
        if (!arrival.socket && !would_block) {
            PauseAccepting();  // a real failure, not an empty queue
        }
        return static_cast<bool>(arrival.socket);
    }

    // Moves what the listen queue holds into `drained_`, so that clients connecting while we
    // serve are not refused by a full queue. They are admitted after every connection accepted
    // before them.
    void DrainListenQueue() {
        // All it holds, within the budget of open connections: a full waiting set does not
        // slow this down, as admitting makes room by closing the longest-waiting silent
        // client at once.
        const size_t room = static_cast<size_t>(
            std::max(1, std::min(kMostAhead, open_budget_ - static_cast<int>(waiting_.size()))));
        size_t found = 0;
        Arrival arrival;
        while (drained_.size() < room) {
            if (!AcceptOne(arrival)) {
                backlogged_ = found >= 2;
                return;
            }
            drained_.push_back(std::move(arrival));
            ++found;
        }
        backlogged_ = true;  // stopped by the room left, not by an empty queue
    }

    void PauseAccepting() {
        accept_resume_ = platform::NowMs() + accept_pause_;
        accept_pause_ = std::min(accept_pause_ * 2, kLongestPauseMs);
    }

    void Admit(platform::ScopedSocket socket, const std::string& address) {
        accept_pause_ = kFirstPauseMs;
        Waiting connection{std::move(socket), address,
                           platform::NowMs() + options_.request_wait_ms};
        // Most clients send right after connecting: serve those without another wait.
        Receipt receipt;
        receipt.size = net_.receive(connection.socket.get(), receipt.bytes, kReceiveSize);
        if (receipt.size != platform::kWouldBlock) {
            Answer(connection, receipt);
            return;
        }
        if (static_cast<int>(waiting_.size()) >= max_waiting_) {
            MakeRoom();
        }
        waiting_.push_back(std::move(connection));
    }

    // The longest-waiting silent client gives its place: after a last look, served when its
    // request came meanwhile, and otherwise closed at once, unanswered and unlogged. A flood
    // of silent connections then costs what closing one costs, and the accepting keeps ahead
    // of it.
    void MakeRoom() {
        Waiting& oldest = waiting_.front();
        Receipt receipt;
        receipt.size = net_.receive(oldest.socket.get(), receipt.bytes, kReceiveSize);
        if (receipt.size != platform::kWouldBlock) {
            Answer(oldest, receipt);
        }
        waiting_.pop_front();  // closes it
    }

    // What the one receive of a connection gave.
    struct Receipt {
        char bytes[kReceiveSize] = {};
        int size = 0;
    };

    // A connection that sent nothing in time is served as an empty request, after a last
    // look: a request may have come since the wait for readiness ended.
    void Serve(Waiting& w) {
        Receipt receipt;
        receipt.size = net_.receive(w.socket.get(), receipt.bytes, kReceiveSize);
        if (receipt.size == platform::kWouldBlock) {
            receipt.size = 0;
        }
        Answer(w, receipt);
    }

    // The rest of one pass of the protocol: the seat operation, the log line, the reply.
    void Answer(Waiting& w, const Receipt& receipt) {
        const std::string request(receipt.bytes,
                                  receipt.size > 0 ? strnlen(receipt.bytes, receipt.size) : 0);
        if (options_.policy != nullptr) {
            // Between two requests, never within one.
            options_.policy->TakeNewVersion();
        }
        // A client that gave up (its wait ran out while others were served) has closed its
        // end: a seat taken for it would be held by nobody. It is looked for before the take
        // is decided, and again after, as a slow decision gives it time to go; a send to a
        // client that closed in order would still succeed.
        const auto gone = [this, &w] { return net_.peer_gone(w.socket.get()); };
        RequestOutcome outcome =
            HandleRequest(store_, request, options_.policy, w.address, gone, options_.shared);
        if (outcome.success && outcome.command == '+' && gone()) {
            UndoTake(store_, outcome, options_.policy, w.address, options_.shared);
            outcome.success = false;
            outcome.reply = "error" + outcome.model;
        }
        WriteRequestLog(w.address, outcome.model, outcome.command, outcome.success);
        const std::string reply = qav::EncodeText(outcome.reply);
        const int sent = net_.send(w.socket.get(), reply.data(), static_cast<int>(reply.size()));
        if (outcome.success && outcome.command == '+' && sent != static_cast<int>(reply.size())) {
            // Nobody heard that the seat was given: it goes back, logged as a give-back.
            UndoTake(store_, outcome, options_.policy, w.address, options_.shared);
            WriteRequestLog(w.address, outcome.model, '-', true);
        }
        w.socket.reset();
    }

    CReadLicense& store_;
    const platform::Socket listener_;
    const ServeOptions& options_;
    const platform::SocketCalls& net_;
    const int open_budget_;  // connections the process may hold open, beside its own files
    const int max_waiting_;
    std::deque<Waiting> waiting_;  // in the order of their arrival
    std::deque<Arrival> drained_;  // accepted, not yet admitted
    bool backlogged_ = false;      // the last look found the listen queue filling
    int64_t accept_resume_ = 0;
    int accept_pause_ = kFirstPauseMs;
    int wait_pause_ = kFirstPauseMs;
};

// False when the model file cannot be read; `why` then says why, except for a file that is
// not there at all (the run ends without a word, as it always has).
bool LoadOnce(CReadLicense& store, const std::string& path, std::string& why) {
    if (store.IsLoaded()) {
        return true;
    }
    std::string reason;
    const platform::FileResult read = ReadModelFile(path, store, &reason);
    if (read != platform::FileResult::kRead) {
        why = read == platform::FileResult::kMissing ? "" : reason;
        return false;
    }
    store.SetLoaded(true);
    return true;
}

std::vector<SharedModel> SharedModelsOf(const CReadLicense& store) {
    std::vector<SharedModel> models;
    for (int i = 0; i < store.GetModelCount(); ++i) {
        SharedModel model;
        store.GetModelName(i, model.name);
        model.seats = static_cast<uint32_t>(store.GetSeatCount(model.name));
        models.push_back(std::move(model));
    }
    return models;
}

// Socket, bind, listen; logs the step that fails.
platform::ScopedSocket OpenListener(const CReadLicense& store, int port,
                                    const platform::SocketCalls& net) {
    platform::ScopedSocket listener = net.socket();
    if (!listener) {
        WriteLogEvent(store, LOG_SOCKET_FAILED);
        return listener;
    }
    // A connection gone between the wait and the accept must not block the loop, so a
    // listener that cannot be switched to not blocking cannot serve: a failed listen.
    LogEventKind failure = LOG_STARTUP;
    if (!net.bind(listener.get(), static_cast<uint16_t>(port & 0xFFFF))) {
        failure = LOG_BIND_FAILED;
    } else if (!net.listen(listener.get(), kBacklog) || !net.set_non_blocking(listener.get())) {
        failure = LOG_LISTEN_FAILED;
    }
    if (failure != LOG_STARTUP) {
        WriteLogEvent(store, failure);
        listener.reset();
    }
    return listener;
}

}  // namespace

int RunRequestServer(const char* path) {
    return RunRequestServer(path, ServeOptions{});
}

int RunRequestServer(const char* path, const ServeOptions& options) {
    if (path == nullptr) {
        return 0;
    }
    const std::string model_file = path;
    if (model_file.empty()) {
        return 0;
    }
    CReadLicense& store = options.store != nullptr ? *options.store : TheModelStore();
    std::string why;
    if (!LoadOnce(store, model_file, why)) {
        if (!why.empty() && options.on_model_file_unusable) {
            options.on_model_file_unusable(why);
        }
        return 0;
    }
    if (options.policy != nullptr) {
        options.policy->KnowModels(store);
    }
    int port = 0;
    store.GetPort(port);
    if (options.shared != nullptr) {
        options.shared->Open(SharedModelsOf(store), port);
    }
    platform::PrepareEntryWrites();
    const int startup = options.net.startup();
    WriteLogEvent(store, LOG_STARTUP);
    if (startup != 0) {
        WriteLogEvent(store, LOG_WSASTARTUP_FAILED);
        return 0;
    }
    if (options.carry_seats) {
        CarrySeats(store, options.policy, options.carry_seats);
    }
    const platform::ScopedSocket listener = OpenListener(store, port, options.net);
    if (!listener) {
        return 0;
    }
    if (options.on_listening) {
        options.on_listening(platform::LocalPort(listener.get()));
    }
    ServingLoop(store, listener.get(), options).Run();
    return 0;
}
