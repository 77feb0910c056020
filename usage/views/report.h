// Usage reports from the history: per model and period the seats, the peak and the average in
// use, requests and refusals; per client address its refusals and the most seats it held; and
// use by hour of the day and day of the week. The database does the counting and the summing
// per hour; the hours are then gathered into the periods asked for.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "usage/calendar.h"
#include "usage/history/database.h"

namespace usage {

struct ReportOptions {
    int64_t from_ms = 0;  // a local hour's start
    int64_t to_ms = 0;    // the end, exclusive
    ReportStep step = ReportStep::kDay;
    std::string server;  // only this server's rows; all servers when empty
    int64_t now_ms = 0;  // runs still going count as going on until now
};

// How long a level of seats in use lasted: (level, milliseconds), levels above none, sorted.
using LevelTimes = std::vector<std::pair<int64_t, int64_t>>;

struct PeriodFigures {
    int64_t start_ms = 0;
    int64_t peak = 0;       // the most seats in use at once
    double area = 0;        // seat-milliseconds in use
    int64_t length_ms = 0;  // the part of the period that has passed while a collector watched
    int64_t passed_ms = 0;  // the part of the period that has passed, watched or not
    int64_t full_ms = 0;    // of it, the time during which every seat was in use
    LevelTimes levels;
    int64_t taken = 0;
    int64_t refused = 0;
    int64_t given_back = 0;
    int64_t give_back_refused = 0;
    int64_t refused_by_policy = 0;  // takes refused while a seat was free

    // Nothing of the period was watched (before the first collector, while none ran, or not
    // yet passed): its figures are unknown, not zero.
    bool HasData() const { return length_ms > 0; }
    double Average() const { return length_ms > 0 ? area / static_cast<double>(length_ms) : 0; }
    // A part of the period was not watched, and its figures are of the rest only.
    bool PartlyWatched() const { return HasData() && length_ms < passed_ms; }
    // Less than a quarter of the time that passed was watched: figures resting on so little
    // tell little about the period.
    bool LittleWatched() const { return HasData() && length_ms * 4 < passed_ms; }
    double FullShare() const {
        return length_ms > 0 ? static_cast<double>(full_ms) / static_cast<double>(length_ms) : 0;
    }
    // The level of seats in use that was not exceeded for `share` of the watched time.
    int64_t LevelNotExceeded(double share) const;
    int64_t Requests() const {
        return taken + refused + given_back + give_back_refused + refused_by_policy;
    }
    // Refusals for want of a seat as a share of the attempts the policy let through.
    double RefusalShare() const {
        return taken + refused > 0 ? static_cast<double>(refused) / (taken + refused) : 0;
    }
};

struct ModelReport {
    std::string server;
    std::string model;
    int64_t seats = 0;  // in the latest run of the range
    std::vector<PeriodFigures> periods;
    PeriodFigures total;
    // Average seats in use by day of the week (Monday first) and hour of the day; -1 where
    // no such hour was watched.
    std::array<std::array<double, 24>, 7> heat{};
};

struct ClientReport {
    std::string server;
    std::string address;
    std::string host;  // as resolved when the collector first saw the address; "" if not
    int64_t requests = 0;
    int64_t refusals = 0;  // every request refused: no seat free, none to give back, a name
                           // the table does not hold, no command word
    double seat_ms = 0;    // seats held over time, from what it took less what it gave back
    std::vector<std::pair<std::string, int64_t>> peak_held;  // per model, the most held

    // The same figures per model, sorted by name; "" gathers the requests for names no table
    // holds and those without a command word. They add up to the client's.
    struct PerModel {
        std::string model;
        int64_t requests = 0;
        int64_t refusals = 0;
        double seat_ms = 0;
        int64_t peak_held = 0;
    };
    std::vector<PerModel> per_model;
    PerModel& Model(const std::string& name);
};

// A run of the server that reached into the range.
struct RunReport {
    std::string server;
    std::string computer;
    int64_t started_ms = 0;
    int64_t ended_ms = -1;  // -1: going on
    int ended_how = 0;      // a RunEnd; 0 while going on
    int64_t end_offset = -1;
};

// A time in the range during which no collector watched a server.
struct GapReport {
    std::string server;
    int64_t from_ms = 0;
    int64_t to_ms = 0;       // where the next watch began, or now while none watches
    int64_t caught_up = -1;  // lines the next watch read that were written in the gap
};

// A time during which a collector watched a server (watches that touch are one).
struct WatchedSpan {
    std::string server;
    int64_t from_ms = 0;
    int64_t to_ms = 0;
};

struct Report {
    ReportOptions options;
    std::vector<WatchedSpan> watched;  // by server, then time
    std::vector<RunReport> runs;
    std::vector<GapReport> gaps;
    std::vector<std::string> notes;
    std::vector<int64_t> period_starts;
    std::vector<ModelReport> models;
    std::vector<ClientReport> clients;
    int64_t unknown_name_requests = 0;
    int64_t requests_without_command = 0;
};

Status BuildReport(Database& db, const ReportOptions& options, Report& report);

// How a run ended, for people: "stopped", "started again", "going on", or that its end was
// not seen, with the lines that may be lost.
std::string RunEndText(const RunReport& run);

// The name a model goes by in a report: with its server's label where there are several.
std::string ModelTitle(const Report& report, const ModelReport& model);

}  // namespace usage
