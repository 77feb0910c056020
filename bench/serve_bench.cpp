// `qavusage serve` as users run it, a process of its own answering HTTP:
//   serve_bench scrape QAVUSAGE [models=1000] [addresses=10000]
//     a log of that many models with that many client addresses holding seats: the time of
//     the first scrape (the figures made and rendered) and of the following ones, the bytes
//     and series, and the program's peak memory, without and with --per-address;
//   serve_bench follow QAVUSAGE [client_threads=4] [seconds=10]
//     the seat server at full rate in this process while serve follows its log: scrape times
//     under load, serve's share of a core, how far behind it was when the load stopped, and
//     how long it took to catch up;
//   serve_bench log PATH [models=1000] [addresses=10000]
//     only writes that log, for the live page's checks in a browser;
//   serve_bench crowd QAVUSAGE
//     scrapes from 127.0.0.1 while 16, 200 and 1,000 idle connections and as many slow senders
//     (a request begun, never ended) from that same address are open: latency median and
//     maximum, and failures;
//   serve_bench flood QAVUSAGE [connections=1000] [seconds=20]
//     scrapes from 127.0.0.1, one every 100 ms, while that many connections from that same
//     address send header lines without end and connect again as soon as they are closed:
//     scrape times (median, 99th percentile, longest), failed scrapes, and the flood's
//     connections a second.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "client/seat_client.h"
#include "common/log_layout.h"
#include "platform/net.h"
#include "usage/log/log_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The body of GET `path`, or "" when there is no answer.
std::string Get(uint16_t port, const std::string& path) {
    platform::ScopedSocket socket = platform::Connect("127.0.0.1", port, 5000);
    if (!socket) {
        return "";
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    platform::Send(socket.get(), request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[65536];
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < give_up) {
        std::vector<char> ready;
        platform::WaitReadable({socket.get()}, ready, 100);
        const int n = platform::Receive(socket.get(), buffer, sizeof buffer);
        if (n > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        } else if (n != platform::kWouldBlock) {
            break;
        }
    }
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

// A figure of a metrics text ("name{labels}" as written), or -1.
double Figure(const std::string& metrics, const std::string& series) {
    const size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atof(metrics.c_str() + at + series.size() + 2);
}

long StatusKb(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + std::string(key).size());
        }
    }
    return -1;
}

// CPU seconds the process has used.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    std::vector<std::string> fields;
    size_t from = end + 2;
    while (from < text.size()) {
        const size_t blank = text.find(' ', from);
        fields.push_back(text.substr(from, blank - from));
        from = blank == std::string::npos ? text.size() : blank + 1;
    }
    return fields.size() > 12 ? (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
                                    static_cast<double>(sysconf(_SC_CLK_TCK))
                              : 0;
}

struct Served {
    pid_t pid = -1;
    uint16_t port = 0;
};

uint16_t FreePort() {
    platform::ScopedSocket socket = platform::TcpSocket();
    platform::BindAny(socket.get(), 0);
    return platform::LocalPort(socket.get());
}

Served StartServe(const std::string& program, const std::string& log, bool per_address) {
    Served served;
    served.port = FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(served.port);
    served.pid = fork();
    if (served.pid == 0) {
        std::vector<const char*> args = {program.c_str(), "serve",       "--log",    log.c_str(),
                                         "--service",     "none",        "--models", "",
                                         "--listen",      listen.c_str()};
        if (per_address) {
            args.push_back("--per-address");
        }
        args.push_back(nullptr);
        execv(program.c_str(), const_cast<char* const*>(args.data()));
        _exit(127);
    }
    for (int i = 0; i < 200 && Get(served.port, "/healthz") != "ok\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return served;
}

void StopServe(const Served& served) {
    kill(served.pid, SIGTERM);
    waitpid(served.pid, nullptr, 0);
}

// A log of `models` models of 20 seats, each of `addresses` client addresses holding two.
void WriteLargeLog(const std::string& log, int models, int addresses) {
    std::vector<std::pair<std::string, int>> table;
    for (int m = 0; m < models; ++m) {
        table.emplace_back("MODEL" + std::to_string(m), 20);
    }
    std::ofstream out(log, std::ios::binary);
    for (const std::string& line :
         qav::layout::StartupBlockLines({"BENCH", "SYSTEM", "2026-12-13-Sun09:00:00"}, table)) {
        out << line << "\n";
    }
    out << "\n\n";
    for (int a = 0; a < addresses; ++a) {
        const std::string address = "10." + std::to_string(a / 65536) + "." +
                                    std::to_string(a / 256 % 256) + "." + std::to_string(a % 256);
        for (int k = 0; k < 2; ++k) {
            const std::string model = "MODEL" + std::to_string((a + k * 7) % models);
            out << qav::layout::RequestLine(address, '+', model, true) << "\n";
        }
    }
}

int Scrape(const std::string& program, int models, int addresses) {
    const std::string log = "/tmp/serve_bench_" + std::to_string(getpid()) + ".log";
    WriteLargeLog(log, models, addresses);
    std::printf("a log of %d models and %d client addresses, %lld bytes\n", models, addresses,
                static_cast<long long>(usage::FileSize(log)));
    for (const bool per_address : {false, true}) {
        const auto start = Clock::now();
        const Served served = StartServe(program, log, per_address);
        const double ready_ms = Ms(start);
        auto first = Clock::now();
        const std::string metrics = Get(served.port, "/metrics");
        const double first_ms = Ms(first);
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            const auto one = Clock::now();
            Get(served.port, "/metrics");
            times.push_back(Ms(one));
        }
        std::sort(times.begin(), times.end());
        const auto json_start = Clock::now();
        const std::string json = Get(served.port, "/api/now");
        const double json_ms = Ms(json_start);
        // The live page's refresh: the first makes the holders' list, the next reuse it.
        std::vector<double> page_times;
        size_t page_bytes = 0;
        for (int i = 0; i < 5; ++i) {
            const auto one = Clock::now();
            page_bytes = Get(served.port, "/api/live?mpage=3&hpage=40").size();
            page_times.push_back(Ms(one));
        }
        const long series =
            std::count(metrics.begin(), metrics.end(), '\n') -
            2 * static_cast<long>(std::count(metrics.begin(), metrics.end(), '#') / 2);
        std::printf(
            "%-15s ready %.0f ms; first scrape %.1f ms, then median %.1f ms (max %.1f); %zu bytes, "
            "%ld series; /api/now %.1f ms, %zu bytes; /api/live first %.1f ms, then %.1f ms, %zu "
            "bytes; peak memory %ld MB\n",
            per_address ? "--per-address:" : "by model:", ready_ms, first_ms,
            times[times.size() / 2], times.back(), metrics.size(), series, json_ms, json.size(),
            page_times.front(), page_times.back(), page_bytes,
            StatusKb(served.pid, "VmHWM:") / 1024);
        StopServe(served);
    }
    std::remove(log.c_str());
    return 0;
}

int Follow(const std::string& program, int threads, int seconds) {
    BenchServer server;
    if (!server.Start("INCREMENT MODEL=CAM CK=50\nINCREMENT MODEL=CAE CK=20\n")) {
        return 1;
    }
    const Served served = StartServe(program, server.log_path(), false);
    const double cpu_before = CpuSeconds(served.pid);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> requests{0};
    std::vector<std::thread> clients;
    const auto load_start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            qavclient::SeatRequest request;
            request.port = server.port();
            request.model = t % 2 ? "CAM" : "CAE";
            while (!stop) {
                qavclient::TakeSeat(request);
                qavclient::GiveBackSeat(request);
                requests += 2;
            }
        });
    }
    std::vector<double> scrapes;
    while (Ms(load_start) < seconds * 1000.0) {
        const auto one = Clock::now();
        Get(served.port, "/metrics");
        scrapes.push_back(Ms(one));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    for (std::thread& client : clients) {
        client.join();
    }
    const double load_seconds = Ms(load_start) / 1000;
    const double cpu = CpuSeconds(served.pid) - cpu_before;
    const int64_t size = usage::FileSize(server.log_path());
    const double read_at_end = Figure(Get(served.port, "/metrics"), "qavlin_log_read_bytes");
    const auto catch_up = Clock::now();
    double requests_seen = -1;
    while (Ms(catch_up) < 60000) {
        const std::string metrics = Get(served.port, "/metrics");
        requests_seen = Figure(metrics, "qavlin_requests_total");
        if (Figure(metrics, "qavlin_log_read_bytes") >= static_cast<double>(size)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double catch_up_ms = Ms(catch_up);
    StopServe(served);
    server.Stop();
    std::sort(scrapes.begin(), scrapes.end());
    std::printf("server: %lld requests in %.1f s = %.0f requests/s (%d client threads)\n",
                static_cast<long long>(requests.load()), load_seconds,
                static_cast<double>(requests.load()) / load_seconds, threads);
    std::printf(
        "serve:  %.0f%% of a core while following; scrapes under load median %.1f ms (max %.1f); "
        "%lld bytes behind when the load stopped, caught up %.0f ms later; %.0f requests counted\n",
        100 * cpu / load_seconds, scrapes[scrapes.size() / 2], scrapes.back(),
        static_cast<long long>(size - static_cast<int64_t>(read_at_end)), catch_up_ms,
        requests_seen);
    return requests_seen == static_cast<double>(requests.load()) ? 0 : 1;
}

int Crowd(const std::string& program) {
    BenchServer server;
    if (!server.Start("INCREMENT MODEL=CAM CK=50\n")) {
        return 1;
    }
    platform::OpenHandleBudget();  // raises this process's limit for the crowd
    int failed_in_all = 0;
    for (const int crowd : {16, 200, 1000}) {
        const Served served = StartServe(program, server.log_path(), false);
        std::vector<platform::ScopedSocket> open;
        const std::string begun = "GET /metrics HTTP/1.1\r\nHost: slow\r\n";
        for (int i = 0; i < 2 * crowd; ++i) {
            open.push_back(platform::Connect("127.0.0.1", served.port, 5000));
            if (i % 2 == 1 && open.back()) {
                platform::Send(open.back().get(), begun.data(), static_cast<int>(begun.size()));
            }
        }
        std::vector<double> times;
        int failed = 0;
        for (int i = 0; i < 50; ++i) {
            const auto one = Clock::now();
            failed +=
                Get(served.port, "/metrics").find("qavlin_requests_total") == std::string::npos ? 1
                                                                                                : 0;
            times.push_back(Ms(one));
        }
        std::sort(times.begin(), times.end());
        std::printf(
            "%4d idle and %4d slow connections: 50 scrapes, median %.1f ms, max %.1f ms, "
            "%d failed\n",
            crowd, crowd, times[times.size() / 2], times.back(), failed);
        failed_in_all += failed;
        open.clear();
        StopServe(served);
    }
    server.Stop();
    return failed_in_all == 0 ? 0 : 1;
}

// The flood's connections: each sends a request line, then header lines without end, and is
// made again as soon as the server closes it. Counts the connections made.
void Flood(uint16_t port, int connections, const std::atomic<bool>& done,
           std::atomic<long long>& made) {
    std::vector<platform::ScopedSocket> open(static_cast<size_t>(connections));
    const std::string first = "GET /metrics HTTP/1.1\r\n";
    const std::string header = "X-Flood: 0123456789012345678901234567890123456789\r\n";
    while (!done) {
        for (platform::ScopedSocket& socket : open) {
            if (!socket) {
                socket = platform::Connect("127.0.0.1", port, 2000);
                ++made;
                if (socket) {
                    platform::Send(socket.get(), first.data(), static_cast<int>(first.size()));
                }
                continue;
            }
            if (platform::Send(socket.get(), header.data(), static_cast<int>(header.size())) <= 0) {
                socket.reset();  // closed by the server: made again at the next turn
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int FloodRun(const std::string& program, int connections, int seconds) {
    BenchServer server;
    if (!server.Start("INCREMENT MODEL=CAM CK=50\n")) {
        return 1;
    }
    platform::OpenHandleBudget();  // raises this process's limit for the flood
    const Served served = StartServe(program, server.log_path(), false);
    std::atomic<bool> done{false};
    std::atomic<long long> made{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
        flood.emplace_back(Flood, served.port, connections / 4, std::cref(done), std::ref(made));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood in full
    const long long made_before = made;
    std::vector<double> times;
    int failed = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto one = Clock::now();
        failed +=
            Get(served.port, "/metrics").find("qavlin_requests_total") == std::string::npos ? 1 : 0;
        times.push_back(Ms(one));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long long flood_rate = (made - made_before) / std::max(1, seconds);
    done = true;
    for (std::thread& thread : flood) {
        thread.join();
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "%d connections sending endless heads, %lld new connections a second: %zu scrapes, "
        "median %.1f ms, 99%% %.1f ms, longest %.1f ms, %d failed\n",
        connections, flood_rate, times.size(), times[times.size() / 2],
        times[times.size() * 99 / 100], times.back(), failed);
    StopServe(served);
    server.Stop();
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: serve_bench scrape|follow|crowd|flood QAVUSAGE [numbers...], or log PATH "
            "[numbers...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string program = argv[2];
    const int first = argc > 3 ? std::atoi(argv[3]) : 0;
    const int second = argc > 4 ? std::atoi(argv[4]) : 0;
    if (mode == "log") {  // for the browser's checks: serve_bench log PATH [m] [a]
        WriteLargeLog(program, first > 0 ? first : 1000, second > 0 ? second : 10000);
        return 0;
    }
    if (mode == "scrape") {
        return Scrape(program, first > 0 ? first : 1000, second > 0 ? second : 10000);
    }
    if (mode == "crowd") {
        return Crowd(program);
    }
    if (mode == "flood") {
        return FloodRun(program, first > 0 ? first : 1000, second > 0 ? second : 20);
    }
    return Follow(program, first > 0 ? first : 4, second > 0 ? second : 10);
}
