// The usage tool's costs: the live view over a log of a million request lines, the
// collector storing them, and reports over a year of made-up history of a busy office
// (200 and 2,000 client machines), per hour, day and month.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "tests/usage/log_text.h"
#include "tests/usage/sample_history.h"
#include "usage/history/collector.h"
#include "usage/history/history.h"
#include "usage/views/now_view.h"
#include "usage/views/report.h"

namespace {

constexpr int kLines = 1000000;

// A log of one run with a million requests from 500 addresses, written once.
const std::string& MillionLineLog() {
    // The lambda runs once per process; if the file is already in /tmp from an earlier run, it is
    // reused as it stands.
    static const std::string path = [] {
        const std::string file = "/tmp/qav-usage-bench-" + std::to_string(kLines) + ".log";
        if (FILE* existing = std::fopen(file.c_str(), "rb")) {
            std::fclose(existing);
            return file;
        }
        const char* models[] = {"CAM", "CAE", "VIEWER", "PLOT"};
        const std::string text = qavtest::StartupBlockText(
            "2026-12-08-Tue09:30:00", {{"CAM", 100}, {"CAE", 100}, {"VIEWER", 100}, {"PLOT", 100}});
        FILE* out = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        for (int i = 0; i < kLines; ++i) {
            const std::string address =
                "10.1." + std::to_string(i % 500 / 250) + "." + std::to_string(i % 250);
            // Even lines take and odd lines give back, and (i/2)%4 keeps each pair on one model:
            // i=0 takes CAM, i=1 gives back CAM, i=2 takes CAE; every seventh line, i%7==0, is
            // logged as failed.
            const std::string line = qavtest::RequestLineText(address, i % 2 ? '-' : '+',
                                                              models[(i / 2) % 4], i % 7 != 0);
            std::fwrite(line.data(), 1, line.size(), out);
        }
        std::fclose(out);
        return file;
    }();
    return path;
}

void BM_NowMillionLines(benchmark::State& state) {
    const std::string& log = MillionLineLog();
    for (auto _ : state) {
        usage::NowSummary summary;
        const usage::Status status = usage::SummariseNow({log, "", ""}, summary);
        // A summary that counts fewer than kLines requests marks the benchmark as failed instead
        // of timing a partial read.
        if (!status.ok() || summary.requests != kLines) {
            state.SkipWithError(status.ok() ? "not every line was read" : status.message.c_str());
        }
        benchmark::DoNotOptimize(summary.replay.models().data());
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_NowMillionLines)->Unit(benchmark::kMillisecond);

void BM_CollectMillionLines(benchmark::State& state) {
    const std::string& log = MillionLineLog();
    const std::string target = "/tmp/qav-usage-bench-collect.db";
    for (auto _ : state) {
        state.PauseTiming();
        // Outside the timed part, the target and its two side files are deleted, so each timed run
        // stores the whole log into a fresh database.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::remove((target + suffix).c_str());
        }
        usage::CollectorOptions options;
        options.log_path = log;
        options.target = target;
        options.server = "bench";
        options.once = true;
        usage::UseRealTime(options);
        // The stop callback never asks to stop and the message callback drops every message, so
        // only the collection itself is timed.
        options.stop = [] { return false; };
        options.say = [](const std::string&) {};
        state.ResumeTiming();
        if (!usage::RunCollector(options).ok()) {
            state.SkipWithError("the collector failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
// Two iterations only, since each one stores the full million lines.
BENCHMARK(BM_CollectMillionLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// A year of history for this many clients, written once and kept in /tmp.
std::string YearOfHistory(int clients, int64_t& from_ms) {
    // The start is set on every call, including those that return a history made earlier.
    from_ms = usage::LocalDateToMs("2025-12-01");
    const std::string target = "/tmp/qav-usage-bench-year-" + std::to_string(clients) + ".db";
    static std::map<int, bool> ready;
    if (ready[clients]) {
        return target;
    }
    usage::Status status;
    // A database already in /tmp that PrepareHistory accepts is reused instead of writing the year
    // again.
    if (auto existing = usage::OpenDatabase(target, true, status)) {
        if (usage::PrepareHistory(*existing, false).ok()) {
            ready[clients] = true;
            return target;
        }
    }
    auto db = usage::OpenDatabase(target, false, status);
    qavtest::SampleOptions options;
    options.start_ms = from_ms;
    options.days = 365;
    options.clients = clients;
    int64_t rows = 0;
    if (db) {
        status = qavtest::WriteSampleHistory(*db, options, rows);
    }
    if (!status.ok()) {
        std::fprintf(stderr, "cannot write the history: %s\n", status.message.c_str());
        // On failure the message goes to stderr and an empty path is returned.
        return "";
    }
    std::fprintf(stderr, "a year of history for %d clients: %lld request rows\n", clients,
                 static_cast<long long>(rows));
    ready[clients] = true;
    return target;
}

void BM_ReportYear(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const auto step = static_cast<usage::ReportStep>(state.range(1));
    int64_t from_ms = 0;
    const std::string target = YearOfHistory(clients, from_ms);
    usage::Status status;
    auto db = usage::OpenDatabase(target, true, status);
    int64_t rows = 0;
    // Rows are counted once, outside the timed loop, only to be reported with the results.
    if (db && !db->Run("SELECT COUNT(*) FROM qav_requests", {}, [&rows](const usage::SqlRow& row) {
                     rows = row.Int(0);
                 }).ok()) {
        rows = -1;  // shown as such in the figures
    }
    for (auto _ : state) {
        usage::ReportOptions options;
        options.from_ms = from_ms;
        // 365 days of 86,400,000 ms is 31,536,000,000, more than a 32-bit int holds, hence the
        // 365LL.
        options.to_ms = from_ms + 365LL * 24 * 3600 * 1000;
        // The report's present moment is the end of the range, so the whole year lies in the past.
        options.now_ms = options.to_ms;
        options.step = step;
        usage::Report report;
        if (db) {
            status = usage::BuildReport(*db, options, report);
        }
        if (!status.ok()) {
            state.SkipWithError(status.message.c_str());
            // Stops the loop at the first failure instead of repeating a report that cannot be
            // built.
            break;
        }
        benchmark::DoNotOptimize(report.models.data());
    }
    // Shows the history's size beside the time: the count from above, -1 if the query failed, or 0
    // if the database did not open.
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReportYear)
    ->ArgNames({"clients", "step"})
    ->Args({200, static_cast<int>(usage::ReportStep::kHour)})
    ->Args({200, static_cast<int>(usage::ReportStep::kDay)})
    ->Args({200, static_cast<int>(usage::ReportStep::kMonth)})
    ->Args({2000, static_cast<int>(usage::ReportStep::kDay)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
