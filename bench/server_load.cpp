// Load generator: connection-per-request clients against the seat server, and in the same
// run against a bare loop that only accepts, receives once, sends a fixed reply and closes.
// A third run repeats the server load while 200 silent clients hold connections open.
// Usage: server_load [client_threads=4] [seconds_each=5]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "bench/bench_server.h"
#include "common/codec.h"
#include "platform/net.h"

namespace {

// Measures the seat server's rate and latency under connection-per-request load, beside a bare
// accept-receive-reply loop as a baseline, and again while silent connections are held open. main
// starts a BenchServer with four models and a thread running BareLoop on a second listener. Drive
// runs client threads against one port and appends every request's latency to a Sample, which can
// gather several calls. Summarize turns a Sample into a rate and percentiles for Print. The silent
// connections are dropped, then the server is stopped, and the bare thread is joined last.
constexpr int kSilentClients = 200;

// Each percentile is the element at index size*q/100 of the sorted latencies; every field but
// failures stays zero when there were no requests.
struct RunFigures {
    double requests_per_second = 0;
    int64_t p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
    int64_t failures = 0;
};

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gathers over several Drive calls: seconds adds up each call's length, so the rate is total
// requests over total time.
struct Sample {
    std::vector<int64_t> latencies_us;
    int64_t failures = 0;
    int seconds = 0;
};

// `threads` clients, each sending requests one after another for `seconds`.
void Drive(int port, int threads, int seconds, Sample& sample) {
    // One vector per thread lets each thread push without a lock; they are merged only after every
    // join.
    std::vector<std::vector<int64_t>> latencies(threads);
    std::atomic<int64_t> failures{0};
    const int64_t end = NowUs() + int64_t{seconds} * 1000000;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            const std::string model = "MODEL" + std::to_string(t % 4);
            // Even steps send '+' and odd steps '-' on model MODEL(t%4), so each thread takes and
            // gives back in turn; with 8 threads, threads 0 and 4 share MODEL0.
            for (int i = 0; NowUs() < end; ++i) {
                const char command = i % 2 == 0 ? '+' : '-';
                const std::string request =
                    qav::EncodeText(command + std::string("LOADGEN/10") + model);
                const int64_t start = NowUs();
                if (!OneRequest(port, request)) {
                    ++failures;
                }
                // A failed request still adds a latency, so failures count toward req/s and the
                // percentiles.
                latencies[t].push_back(NowUs() - start);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (const auto& part : latencies) {
        sample.latencies_us.insert(sample.latencies_us.end(), part.begin(), part.end());
    }
    sample.failures += failures;
    sample.seconds += seconds;
}

// Takes the Sample by value, so the sort leaves the caller's copy as it was. Example: 1000
// latencies give p50 at index 500, p90 at 900, p99 at 990 and max at 999.
RunFigures Summarize(Sample sample) {
    std::vector<int64_t>& all = sample.latencies_us;
    std::sort(all.begin(), all.end());
    RunFigures figures;
    if (!all.empty()) {
        figures.requests_per_second = static_cast<double>(all.size()) / sample.seconds;
        figures.p50_us = all[all.size() / 2];
        figures.p90_us = all[all.size() * 9 / 10];
        figures.p99_us = all[all.size() * 99 / 100];
        figures.max_us = all.back();
    }
    figures.failures = sample.failures;
    return figures;
}

// The least a server can do per connection.
void BareLoop(platform::Socket listener, const std::atomic<bool>& stop) {
    const std::string reply = qav::EncodeText("+MODEL0+");
    std::vector<platform::Socket> sockets{listener};
    std::vector<char> ready;
    while (!stop) {
        // The 100 ms limit lets the loop see the stop flag; a timeout or an error just waits
        // again.
        if (platform::WaitReadable(sockets, ready, 100) <= 0) {
            continue;
        }
        std::string peer;
        bool would_block = false;
        // A null socket from a failed accept is skipped, and the loop waits again.
        platform::ScopedSocket socket = platform::Accept(listener, peer, would_block);
        if (socket) {
            AnswerBare(std::move(socket), reply);
        }
    }
}

void Print(const char* name, const RunFigures& f) {
    std::printf(
        "%-12s %10.0f req/s   p50 %6lld us   p90 %6lld us   p99 %6lld us   max %7lld us"
        "   failures %lld\n",
        name, f.requests_per_second, static_cast<long long>(f.p50_us),
        static_cast<long long>(f.p90_us), static_cast<long long>(f.p99_us),
        static_cast<long long>(f.max_us), static_cast<long long>(f.failures));
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    BenchServer server;
    if (!server.Start("INCREMENT MODEL=MODEL0 CK=100000\nINCREMENT MODEL=MODEL1 CK=100000\n"
                      "INCREMENT MODEL=MODEL2 CK=100000\nINCREMENT MODEL=MODEL3 CK=100000\n")) {
        return 1;
    }
    const int port = server.port();

    std::atomic<bool> stop{false};
    const platform::ScopedSocket listener = platform::TcpSocket();
    platform::BindAny(listener.get(), 0);
    platform::Listen(listener.get(), 10);
    // Captures listener and stop by reference; both are declared before the thread and live until
    // after bare.join().
    std::thread bare([&] { BareLoop(listener.get(), stop); });
    const int bare_port = platform::LocalPort(listener.get());

    // One-second turns, taken in alternation, so that both see the same machine.
    Sample seat_sample;
    Sample bare_sample;
    // With seconds=5 each server gets five 1-second Drive calls, so each Sample ends with
    // seconds=5.
    for (int turn = 0; turn < seconds; ++turn) {
        Drive(port, threads, 1, seat_sample);
        Drive(bare_port, threads, 1, bare_sample);
    }
    const RunFigures seat = Summarize(seat_sample);
    const RunFigures baseline = Summarize(bare_sample);

    // The server's load again while silent clients hold connections that never send a byte.
    std::vector<platform::ScopedSocket> silent;
    for (int i = 0; i < kSilentClients; ++i) {
        silent.push_back(platform::Connect("127.0.0.1", port, 5000));
        if (i % 8 == 7) {
            platform::SleepMs(5);  // the listen queue holds ten
        }
    }
    Sample silent_sample;
    Drive(port, threads, std::min(seconds, 4), silent_sample);  // within the 5 s they may wait
    const RunFigures with_silent = Summarize(silent_sample);
    // The silent connections are closed before the server is stopped.
    silent.clear();
    stop = true;
    server.Stop();
    bare.join();

    std::printf("%d client threads, %d s each in 1 s turns, connection per request, loopback\n",
                threads, seconds);
    Print("seat server", seat);
    Print("bare loop", baseline);
    // The max with 1.0 keeps the division finite when the bare loop answered nothing.
    std::printf("ratio        %.1f %%\n",
                100.0 * seat.requests_per_second / std::max(1.0, baseline.requests_per_second));
    std::printf("with %d silent connections held open:\n", kSilentClients);
    Print("seat server", with_silent);
    std::remove(server.log_path().c_str());
    return 0;
}
