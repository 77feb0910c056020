// The collector against the seat server at full rate, both running on this machine: client
// threads take and give back seats as fast as the server answers, while a collector follows
// the activity log into the usage history. Prints the server's rate, how far the collector
// was behind when the load stopped, and how long it took to catch up.
// Usage: collector_rate [client_threads=4] [seconds=10] [database (default: a SQLite file)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/bench_server.h"
#include "client/seat_client.h"
#include "usage/history/collector.h"
#include "usage/history/database.h"
#include "usage/log/log_file.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each run stores under a label of its own, so that a database used before counts only this
// run's rows.
const std::string kLabel = "bench-" + std::to_string(::getpid());

int64_t StoredTo(const std::string& target) {
    usage::Status status;
    auto db = usage::OpenDatabase(target, true, status);
    int64_t read_to = -1;
    // -1, as for no database, when the look fails: the caller waits on and looks again.
    if (db && !db->Run("SELECT read_to FROM qav_collectors WHERE server = :server",
                       {{"server", usage::SqlValue::Text(kLabel)}},
                       [&read_to](const usage::SqlRow& row) { read_to = row.Int(0); })
                   .ok()) {
        read_to = -1;
    }
    return read_to;
}

int64_t StoredRows(const std::string& target) {
    usage::Status status;
    auto db = usage::OpenDatabase(target, true, status);
    int64_t rows = 0;
    if (db && !db->Run("SELECT COUNT(*) FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
                       " WHERE ru.server = :server",
                       {{"server", usage::SqlValue::Text(kLabel)}},
                       [&rows](const usage::SqlRow& row) { rows = row.Int(0); })
                   .ok()) {
        rows = -1;  // shown as such in the figures
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    BenchServer server;
    if (!server.Start("INCREMENT MODEL=CAM CK=50\nINCREMENT MODEL=CAE CK=20\n")) {
        return 1;
    }
    const int port = server.port();
    const std::string log = server.log_path();
    const std::string target = argc > 3 ? argv[3] : server.dir() + "/usage.db";

    std::atomic<bool> stop_collector{false};
    usage::CollectorOptions options;
    options.log_path = log;
    options.target = target;
    options.server = kLabel;
    options.poll_ms = 50;
    usage::UseRealTime(options);
    options.stop = [&] { return stop_collector.load(); };
    options.say = [](const std::string& text) {
        std::fprintf(stderr, "collector: %s\n", text.c_str());
    };
    std::thread collector([&] {
        const usage::Status ended = usage::RunCollector(options);
        if (!ended.ok()) {
            std::fprintf(stderr, "collector: %s\n", ended.message.c_str());
        }
    });

    std::atomic<bool> stop_clients{false};
    std::atomic<int64_t> requests{0};
    std::vector<std::thread> clients;
    const auto load_start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            qavclient::SeatRequest request;
            request.port = port;
            request.model = t % 2 ? "CAM" : "CAE";
            while (!stop_clients) {
                qavclient::TakeSeat(request);
                qavclient::GiveBackSeat(request);
                requests += 2;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop_clients = true;
    for (std::thread& client : clients) {
        client.join();
    }
    const double load_seconds = Seconds(load_start);
    const int64_t log_size = usage::FileSize(log);
    const int64_t behind = log_size - StoredTo(target);
    const int64_t rows_at_end = StoredRows(target);
    const auto catch_up = std::chrono::steady_clock::now();
    while (StoredTo(target) < log_size && Seconds(catch_up) < 120) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double catch_up_seconds = Seconds(catch_up);
    stop_collector = true;
    collector.join();
    server.Stop();
    const int64_t rows = StoredRows(target);
    std::printf("server:    %lld requests in %.1f s = %.0f requests/s (%d client threads)\n",
                static_cast<long long>(requests.load()), load_seconds,
                static_cast<double>(requests.load()) / load_seconds, threads);
    std::printf(
        "collector: %lld rows stored while the load ran (%.0f rows/s), %lld bytes "
        "behind when it stopped, caught up %.2f s later; %lld rows in all\n",
        static_cast<long long>(rows_at_end), static_cast<double>(rows_at_end) / load_seconds,
        static_cast<long long>(behind), catch_up_seconds, static_cast<long long>(rows));
    return rows == requests.load() ? 0 : 1;
}
