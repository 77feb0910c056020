// The listen queue under a hostile mix: busy clients making requests one after another,
// silent clients that connect and send nothing (each is answered when its wait is over, then
// connects again), and slow senders that dribble their request a byte at a time. Prints the
// time the busy clients took to connect (a connection refused by a full queue is retried by
// the kernel after a second), the kernel's count of listen-queue overflows over the run
// (TcpExt ListenOverflows, for the whole network namespace), and how many silent clients got
// no line within 20 s; and each busy request's whole time, from the connect to the reply.
// Usage: listen_mix [seconds=20] [busy=200] [silent=500] [slow=50] [busy_pause_ms=0]
// The flood of docs/protocol.md: listen_mix 30 1 1000 200 20 (one good client taking a seat
// every 20 ms among 1,000 silent connections and 200 slow senders, each connecting again as
// soon as it is answered or closed).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "bench/bench_server.h"
#include "common/codec.h"
#include "platform/net.h"

namespace {

constexpr int kSilentLineLimitMs = 20000;
constexpr int kHoldersEach = 125;

// TcpExt's ListenOverflows counter, or -1 where the kernel does not give it.
long long ListenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") {
                return std::atoll(value.c_str());
            }
        }
    }
    return -1;
}

struct Figures {
    std::mutex mutex;
    std::vector<int64_t> connect_us;  // of the busy clients' requests
    std::vector<int64_t> request_us;  // the same, from the connect to the reply's end
    long long failures = 0;
    long long silent_lines = 0;
    long long silent_late = 0;  // no line within kSilentLineLimitMs
    long long slow_lines = 0;
};

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Busy(int port, int64_t end_ms, int index, int pause_ms, Figures& figures) {
    std::vector<int64_t> mine;
    std::vector<int64_t> whole;
    long long failures = 0;
    const std::string request =
        qav::EncodeText((index % 2 ? "+" : "-") + std::string("MIXBUSY/10CAM"));
    while (platform::NowMs() < end_ms) {
        const int64_t start = NowUs();
        const platform::ScopedSocket socket =
            platform::Connect("127.0.0.1", static_cast<uint16_t>(port), 10000);
        if (!socket) {
            ++failures;
            continue;
        }
        mine.push_back(NowUs() - start);
        const bool ok =
            platform::Send(socket.get(), request.data(), static_cast<int>(request.size())) > 0 &&
            ReadReply(socket.get(), 10000);
        failures += ok ? 0 : 1;
        whole.push_back(NowUs() - start);
        if (pause_ms > 0) {
            platform::SleepMs(pause_ms);  // a client that takes a seat now and then
        }
    }
    const std::lock_guard<std::mutex> lock(figures.mutex);
    figures.connect_us.insert(figures.connect_us.end(), mine.begin(), mine.end());
    figures.request_us.insert(figures.request_us.end(), whole.begin(), whole.end());
    figures.failures += failures;
}

// Silent connections (or slow senders, with `dribble`), each connected again once answered.
void Holders(int port, int64_t end_ms, int count, bool dribble, Figures& figures) {
    struct Held {
        platform::ScopedSocket socket;
        int64_t since = 0;
        size_t sent = 0;
    };
    const std::string request = qav::EncodeText("+MIXSLOW/10CAM");
    std::vector<Held> held(static_cast<size_t>(count));
    long long lines = 0;
    long long late = 0;
    std::vector<platform::Socket> sockets;
    std::vector<char> ready;
    while (platform::NowMs() < end_ms) {
        sockets.clear();
        for (Held& h : held) {
            if (!h.socket) {
                h.socket = platform::Connect("127.0.0.1", static_cast<uint16_t>(port), 10000);
                h.since = platform::NowMs();
                h.sent = 0;
            }
            if (dribble && h.socket && h.sent < request.size()) {
                platform::Send(h.socket.get(), request.data() + h.sent++, 1);
            }
            sockets.push_back(h.socket.get());
        }
        platform::WaitReadable(sockets, ready, dribble ? 200 : 100);
        for (size_t i = 0; i < held.size(); ++i) {
            Held& h = held[i];
            if (!h.socket || !ready[i]) {
                continue;
            }
            char reply[256];
            const int got = platform::Receive(h.socket.get(), reply, sizeof reply);
            if (got == platform::kWouldBlock) {
                continue;
            }
            ++lines;
            late += platform::NowMs() - h.since > kSilentLineLimitMs;
            h.socket.reset();
        }
    }
    for (Held& h : held) {
        if (h.socket) {
            late += platform::NowMs() - h.since > kSilentLineLimitMs;
            h.socket.reset();
        }
    }
    const std::lock_guard<std::mutex> lock(figures.mutex);
    (dribble ? figures.slow_lines : figures.silent_lines) += lines;
    if (!dribble) {
        figures.silent_late += late;
    }
}

long long Percentile(const std::vector<int64_t>& sorted, int per_mille) {
    return sorted.empty() ? 0 : static_cast<long long>(sorted[sorted.size() * per_mille / 1000]);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int busy = argc > 2 ? std::atoi(argv[2]) : 200;
    const int silent = argc > 3 ? std::atoi(argv[3]) : 500;
    const int slow = argc > 4 ? std::atoi(argv[4]) : 50;
    const int pause_ms = argc > 5 ? std::atoi(argv[5]) : 0;
    if (seconds <= 0 || busy < 0 || silent < 0 || slow < 0 || pause_ms < 0) {
        std::fprintf(stderr, "usage: %s [seconds] [busy] [silent] [slow] [busy_pause_ms]\n",
                     argv[0]);
        return 2;
    }
    platform::OpenHandleBudget();  // raises this process's limit: clients and server share it
    BenchServer server;
    if (!server.Start("INCREMENT MODEL=CAM CK=1000000\n")) {
        std::fprintf(stderr, "listen_mix: cannot start the server\n");
        return 1;
    }
    Figures figures;
    const long long overflows_before = ListenOverflows();
    const int64_t end_ms = platform::NowMs() + int64_t{seconds} * 1000;
    std::vector<std::thread> threads;
    // A thread for each 125 holders, so that they connect again as soon as they are closed.
    for (const auto& kind : {std::make_pair(silent, false), std::make_pair(slow, true)}) {
        for (int left = kind.first; left > 0; left -= kHoldersEach) {
            threads.emplace_back(Holders, server.port(), end_ms, std::min(left, kHoldersEach),
                                 kind.second, std::ref(figures));
        }
    }
    for (int i = 0; i < busy; ++i) {
        threads.emplace_back(Busy, server.port(), end_ms, i, pause_ms, std::ref(figures));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const long long overflows_after = ListenOverflows();
    server.Stop();

    std::vector<int64_t>& connect = figures.connect_us;
    std::sort(connect.begin(), connect.end());
    const auto slow_connects =
        connect.end() - std::lower_bound(connect.begin(), connect.end(), 900000);
    std::printf("mix for %d s: %d busy (pausing %d ms), %d silent, %d slow senders\n", seconds,
                busy, pause_ms, silent, slow);
    std::printf("busy requests %zu (%.0f/s), failures %lld\n", connect.size(),
                static_cast<double>(connect.size()) / seconds, figures.failures);
    std::printf("connect time  p50 %lld us  p90 %lld us  p99 %lld us  p99.9 %lld us  max %lld us\n",
                Percentile(connect, 500), Percentile(connect, 900), Percentile(connect, 990),
                Percentile(connect, 999),
                connect.empty() ? 0LL : static_cast<long long>(connect.back()));
    std::printf(
        "connects over 0.9 s: %lld (%.2f%%)\n", static_cast<long long>(slow_connects),
        connect.empty() ? 0.0 : 100.0 * static_cast<double>(slow_connects) / connect.size());
    std::vector<int64_t>& whole = figures.request_us;
    std::sort(whole.begin(), whole.end());
    std::printf(
        "request time (connect to reply)  p50 %lld us  p99 %lld us  p99.9 %lld us  max "
        "%lld us\n",
        Percentile(whole, 500), Percentile(whole, 990), Percentile(whole, 999),
        whole.empty() ? 0LL : static_cast<long long>(whole.back()));
    std::printf("listen-queue overflows (kernel): %lld\n",
                overflows_before < 0 ? -1LL : overflows_after - overflows_before);
    std::printf(
        "silent connections answered %lld, without a line within 20 s %lld; slow senders answered "
        "%lld\n",
        figures.silent_lines, figures.silent_late, figures.slow_lines);
    return 0;
}
