// Load on running seat servers, as their users make it: each client thread takes a seat and
// gives it back, one connection per request, against the ports it is given in turn.
// Usage: pool_load SECONDS THREADS PORT [PORT...]
// Prints requests per second, the latency of takes and of give-backs (median, 99th
// percentile) and the requests that were refused or failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_client.h"
#include "common/codec.h"

namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t At(std::vector<int64_t>& sorted, double fraction) {
    return sorted.empty() ? 0 : sorted[static_cast<size_t>(fraction * (sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pool_load SECONDS THREADS PORT [PORT...]\n");
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    std::vector<int> ports;
    for (int i = 3; i < argc; ++i) {
        ports.push_back(std::atoi(argv[i]));
    }
    std::vector<std::vector<int64_t>> takes(threads);
    std::vector<std::vector<int64_t>> gives(threads);
    std::atomic<int64_t> failed{0};
    const int64_t end = NowUs() + int64_t{seconds} * 1000000;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            const int port = ports[t % ports.size()];
            for (int i = 0; NowUs() < end; ++i) {
                const bool take = i % 2 == 0;
                const std::string request =
                    qav::EncodeText(std::string(take ? "+" : "-") + "LOADGEN/10CAM");
                const int64_t start = NowUs();
                if (!OneRequest(port, request)) {
                    ++failed;
                }
                (take ? takes : gives)[t].push_back(NowUs() - start);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    std::vector<int64_t> all_takes;
    std::vector<int64_t> all_gives;
    for (int t = 0; t < threads; ++t) {
        all_takes.insert(all_takes.end(), takes[t].begin(), takes[t].end());
        all_gives.insert(all_gives.end(), gives[t].begin(), gives[t].end());
    }
    std::sort(all_takes.begin(), all_takes.end());
    std::sort(all_gives.begin(), all_gives.end());
    std::printf(
        "%8.0f req/s   take p50 %6lld us  p99 %7lld us   give-back p50 %6lld us  p99 %7lld us"
        "   failed %lld\n",
        static_cast<double>(all_takes.size() + all_gives.size()) / seconds,
        static_cast<long long>(At(all_takes, 0.5)), static_cast<long long>(At(all_takes, 0.99)),
        static_cast<long long>(At(all_gives, 0.5)), static_cast<long long>(At(all_gives, 0.99)),
        static_cast<long long>(failed.load()));
    return 0;
}
