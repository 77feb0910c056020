#include "usage/views/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>

#include "usage/history/history.h"
#include "usage/local_time.h"
#include "usage/log/replay.h"
#include "usage/views/report_gather.h"

namespace usage {
namespace {

// An outcome as the history stores it, for a statement's text.
std::string Number(Outcome outcome) {
    return std::to_string(static_cast<int>(outcome));
}

std::string ServerFilter(const ReportOptions& options, const char* table = "ru") {
    return options.server.empty() ? "" : std::string(" AND ") + table + ".server = :server";
}

// A watch whose collector beat lately and has not said it stopped goes on until now.
int64_t LiveAfter(const ReportOptions& options) {
    return options.now_ms - 2 * kBeatMs;
}

SqlParams Params(const ReportOptions& options) {
    return {{"from", SqlValue::Int(options.from_ms)},
            {"to", SqlValue::Int(options.to_ms)},
            {"now", SqlValue::Int(options.now_ms)},
            {"live_after", SqlValue::Int(LiveAfter(options))},
            {"server", SqlValue::Text(options.server)}};
}

// The outcomes that set a level of seats in use: takes, give-backs, and the marks around a
// time no collector watched.
std::string LevelOutcomes() {
    return Number(Outcome::kTook) + ", " + Number(Outcome::kGaveBack) + ", " +
           Number(Outcome::kWatchEnded) + ", " + Number(Outcome::kWatchResumed);
}

// Where an outcome is counted in an hour's counts; -1 for one that is not counted there.
int CountSlot(int outcome) {
    switch (static_cast<Outcome>(outcome)) {
        case Outcome::kTook:
            return 0;
        case Outcome::kRefused:
            return 1;
        case Outcome::kGaveBack:
            return 2;
        case Outcome::kGiveBackRefused:
            return 3;
        case Outcome::kRefusedByPolicy:
            return 4;
        default:
            return -1;
    }
}

// Where each server's latest watch ends: a run still going on is known up to there.
const char kWatchEnds[] =
    "ends AS (SELECT server, MAX(CASE WHEN closed = 0 AND to_ms >= :live_after THEN :now"
    " ELSE to_ms END) AS end_ms FROM qav_watches GROUP BY server)";

// A level holds until the next one of its partition, its run's end, or where the run is
// known to; never past its run's end, where a history written by an older collector may
// hold rows of a run after it.
std::string LevelEnd(const std::string& partition) {
    return "LEAST(COALESCE(LEAD(r.seen_ms) OVER (PARTITION BY " + partition +
           " ORDER BY r.id), ru.ended_ms, e.end_ms, :now), COALESCE(ru.ended_ms, :now))";
}

using Span = std::pair<int64_t, int64_t>;

// Watches of one server that touch or overlap are one time watched; between two that do not,
// however little time lies, nothing was watched.
std::vector<Span> Merge(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const Span& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

class Builder {
  public:
    Builder(Database& db, const ReportOptions& options, Report& report)
        : db_(db),
          options_(options),
          report_(report),
          hours_(std::max<int64_t>(0, (options.to_ms - options.from_ms + kHourMs - 1) / kHourMs)) {}

    Status Build() {
        Status status = ReadWatches();
        for (auto read :
             {&Builder::ReadModels, &Builder::ReadCounts, &Builder::ReadUse, &Builder::ReadClients,
              &Builder::ReadClientTime, &Builder::ReadHosts, &Builder::ReadRuns}) {
            if (status.ok()) {
                status = (this->*read)();
            }
        }
        if (status.ok()) {
            Gather();
        }
        return status;
    }

  private:
    using Key = std::pair<std::string, std::string>;  // server, model

    HourSeries& Series(const Key& key) {
        HourSeries& series = series_[key];
        if (series.peak.empty()) {
            series.peak.assign(hours_, 0);
            series.area.assign(hours_, 0);
            series.full.assign(hours_, 0);
            series.levels.assign(hours_, {});
            series.counts.assign(hours_, {0, 0, 0, 0, 0});
        }
        return series;
    }

    // The times each server was watched, per hour of the range, and the gaps between them.
    Status ReadWatches() {
        struct Watch {
            Span span;
            int64_t caught_up;
        };
        std::map<std::string, std::vector<Watch>> watches;
        std::map<std::string, bool> blind;         // a watch in the range could not see stops
        std::map<std::string, int64_t> last_beat;  // of a watch carried on to now
        const Status status = db_.Run(
            "SELECT w.server, w.from_ms, CASE WHEN w.closed = 0 AND w.to_ms >= :live_after"
            " THEN :now ELSE w.to_ms END, w.service, w.caught_up, w.to_ms FROM qav_watches w"
            " WHERE w.from_ms < :to" +
                ServerFilter(options_, "w"),
            Params(options_), [&](const SqlRow& row) {
                const Span span{row.Int(1), std::min(row.Int(2), options_.now_ms)};
                watches[row.Text(0)].push_back({span, row.Int(4)});
                if (row.Int(2) != row.Int(5)) {
                    last_beat[row.Text(0)] = std::max(last_beat[row.Text(0)], row.Int(5));
                }
                if (row.Text(3).empty() && span.second >= options_.from_ms) {
                    blind[row.Text(0)] = true;
                }
            });
        const int64_t end = std::min(options_.to_ms, options_.now_ms);
        for (auto& entry : watches) {
            std::vector<Span> spans;
            for (const Watch& watch : entry.second) {
                spans.push_back(watch.span);
            }
            const std::vector<Span> merged = Merge(spans);
            std::vector<int64_t>& covered = covered_[entry.first];
            covered.assign(hours_, 0);
            for (size_t i = 0; i < merged.size(); ++i) {
                Cover(covered, merged[i]);
                report_.watched.push_back({entry.first, merged[i].first, merged[i].second});
                const int64_t gap_end = i + 1 < merged.size() ? merged[i + 1].first : end;
                if (gap_end > merged[i].second && merged[i].second < end &&
                    gap_end > options_.from_ms) {
                    GapReport gap{entry.first, merged[i].second, gap_end, -1};
                    for (const Watch& watch : entry.second) {
                        gap.caught_up =
                            watch.span.first == gap_end ? watch.caught_up : gap.caught_up;
                    }
                    report_.gaps.push_back(gap);
                }
            }
        }
        for (const auto& entry : last_beat) {
            // A running collector beats once a minute; one whose beat is later than that
            // may have died, and is taken for running until two beats are missed.
            const int64_t age_s = (options_.now_ms - entry.second) / 1000;
            if (options_.now_ms - entry.second > kBeatMs && options_.to_ms > entry.second) {
                report_.notes.push_back(
                    "the newest figures of " + entry.first +
                    " rest on a watch whose last beat was " + std::to_string(age_s) +
                    " seconds ago: its collector may have stopped (a running one beats once a "
                    "minute); they are carried on to now until two minutes have passed without "
                    "a beat, and are then no data");
            }
        }
        for (const auto& entry : blind) {
            report_.notes.push_back(
                "stops of " + entry.first +
                " cannot be seen: its collector could not ask a service manager (a log read "
                "from another machine, or none named), so seats held when it stopped count as "
                "in use until its next start");
        }
        return status;
    }

    void Cover(std::vector<int64_t>& covered, const Span& span) {
        ForEachHour(span.first, std::min(span.second, options_.now_ms),
                    [&covered](int64_t hour, int64_t inside) { covered[hour] += inside; });
    }

    // Calls `visit(hour, milliseconds)` for each hour of the range that [from, to) reaches into.
    template <typename Visit>
    void ForEachHour(int64_t from, int64_t to, Visit visit) const {
        from = std::max(from, options_.from_ms);
        to = std::min(to, options_.to_ms);
        for (int64_t hour = (from - options_.from_ms) / kHourMs; hour < hours_ && from < to;
             ++hour) {
            const int64_t start = options_.from_ms + hour * kHourMs;
            if (start >= to) {
                break;
            }
            const int64_t inside = std::min(start + kHourMs, to) - std::max(start, from);
            if (inside > 0) {
                visit(hour, inside);
            }
        }
    }

    Status ReadModels() {
        // The latest run's seats count; runs come in the order they began.
        return db_.Run(
            "SELECT ru.server, m.model, m.seats FROM qav_run_models m"
            " JOIN qav_runs ru ON ru.id = m.run_id"
            " WHERE ru.started_ms < :to AND COALESCE(ru.ended_ms, :now) > :from" +
                ServerFilter(options_) + " ORDER BY ru.id",
            Params(options_), [this](const SqlRow& row) {
                Series({row.Text(0), row.Text(1)}).seats = row.Int(2);
            });
    }

    Status ReadCounts() {
        return db_.Run(
            "SELECT ru.server, r.model, r.outcome, (r.seen_ms - :from) / 3600000 AS h, COUNT(*)"
            " FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
            " WHERE r.seen_ms >= :from AND r.seen_ms < :to" +
                // The hour first: rows come in time order, so groups follow one another.
                ServerFilter(options_) + " GROUP BY h, ru.server, r.model, r.outcome",
            Params(options_), [this](const SqlRow& row) {
                const int outcome = static_cast<int>(row.Int(2));
                const int64_t count = row.Int(4);
                if (outcome == static_cast<int>(Outcome::kUnknownName)) {
                    report_.unknown_name_requests += count;
                    return;
                }
                if (outcome == static_cast<int>(Outcome::kNoCommand)) {
                    report_.requests_without_command += count;
                    return;
                }
                const int64_t hour = row.Int(3);
                const int slot = CountSlot(outcome);
                if (slot < 0 || hour < 0 || hour >= hours_) {
                    return;
                }
                Series({row.Text(0), row.Text(1)}).counts[hour][slot] += count;
            });
    }

    // Seats in use are a step function: each take or give-back sets the level until the next
    // one of the same run and model, and a run ends at its end or where it is known to. Each
    // step is cut to the range; steps inside one hour are summed per level by the database,
    // the few that cross an hour's end are spread over their hours here.
    Status ReadUse() {
        const std::string hour_of_start = "(c0 - :from) / 3600000";
        const std::string hour_of_end = "(GREATEST(c1 - 1, c0) - :from) / 3600000";
        return db_.Run(
            std::string("WITH ") + kWatchEnds +
                ", seg AS (SELECT ru.server AS server, r.model AS model, r.in_use AS lvl,"
                " m.seats AS seats, r.seen_ms AS t0, " +
                LevelEnd("r.run_id, r.model") +
                " AS t1 FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
                " LEFT JOIN qav_run_models m ON m.run_id = r.run_id AND m.model = r.model"
                " LEFT JOIN ends e ON e.server = ru.server WHERE r.outcome IN (" +
                LevelOutcomes() +
                ") AND ru.started_ms < :to AND COALESCE(ru.ended_ms, :now) > :from" +
                ServerFilter(options_) +
                "), clip AS MATERIALIZED (SELECT server, model, lvl,"
                " CASE WHEN lvl >= seats THEN 1 ELSE 0 END AS at_limit,"
                " GREATEST(t0, :from) AS c0, LEAST(t1, :to, :now) AS c1 FROM seg"
                // Lines read together share their time: a level that lasted no time
                // still counts for the peak.
                " WHERE lvl > 0 AND t0 < :to AND t1 >= t0 AND LEAST(t1, :to, :now) >= t0"
                " AND (t1 > :from OR t0 >= :from))"
                " SELECT server, model, " +
                hour_of_start + " AS h, lvl, at_limit, SUM(c1 - c0), 0, 0 FROM clip WHERE " +
                hour_of_start + " = " + hour_of_end +
                " GROUP BY server, model, h, lvl, at_limit"
                " UNION ALL SELECT server, model, -1, lvl, at_limit, 0, c0, c1 FROM clip WHERE " +
                hour_of_start + " <> " + hour_of_end,
            Params(options_), [this](const SqlRow& row) {
                HourSeries& series = Series({row.Text(0), row.Text(1)});
                const int64_t hour = row.Int(2);
                const int64_t level = row.Int(3);
                const bool full = row.Int(4) != 0;
                if (hour >= 0) {
                    AddHour(series, hour, level, full, row.Int(5));
                    return;
                }
                ForEachHour(row.Int(6), row.Int(7), [&](int64_t h, int64_t inside) {
                    AddHour(series, h, level, full, inside);
                });
            });
    }

    void AddHour(HourSeries& series, int64_t hour, int64_t level, bool full, int64_t ms) {
        if (hour < 0 || hour >= hours_) {
            return;
        }
        series.area[hour] += static_cast<double>(level) * static_cast<double>(ms);
        series.peak[hour] = std::max(series.peak[hour], level);
        series.full[hour] += full ? ms : 0;
        if (ms > 0) {
            AddLevel(series.levels[hour], level, ms);
        }
    }

    // Grouped by run rather than by server, which spares the database a join per row; the
    // runs are then gathered by their server here.
    Status ReadClients() {
        Status status = db_.Run(
            "SELECT ru.id, ru.server FROM qav_runs ru WHERE ru.started_ms < :to" +
                ServerFilter(options_),
            Params(options_), [this](const SqlRow& row) { servers_[row.Int(0)] = row.Text(1); });
        if (status.ok()) {
            status = db_.Run(
                "SELECT r.run_id, r.client, CASE WHEN r.in_use IS NULL THEN '' ELSE r.model END,"
                " COUNT(*), SUM(CASE WHEN r.outcome IN (" +
                    Number(Outcome::kRefused) + ", " + Number(Outcome::kRefusedByPolicy) + ", " +
                    Number(Outcome::kGiveBackRefused) + ", " + Number(Outcome::kUnknownName) +
                    ", " + Number(Outcome::kNoCommand) +
                    ") THEN 1 ELSE 0 END), MAX(r.held)"
                    " FROM qav_requests r WHERE r.seen_ms >= :from AND r.seen_ms < :to"
                    " AND r.outcome NOT IN (" +
                    Number(Outcome::kWatchEnded) + ", " + Number(Outcome::kWatchResumed) +
                    ") GROUP BY r.run_id, r.client,"
                    " CASE WHEN r.in_use IS NULL THEN '' ELSE r.model END",
                Params(options_), [this](const SqlRow& row) {
                    ClientReport* client = Client(row.Int(0), row.Text(1));
                    if (client == nullptr) {
                        return;  // another server's run
                    }
                    client->requests += row.Int(3);
                    client->refusals += row.Int(4);
                    ClientReport::PerModel& model = client->Model(row.Text(2));
                    model.requests += row.Int(3);
                    model.refusals += row.Int(4);
                    if (!row.IsNull(5) && row.Int(5) > 0) {
                        model.peak_held = std::max(model.peak_held, row.Int(5));
                        auto& held = client->peak_held;
                        auto same = std::find_if(
                            held.begin(), held.end(),
                            [&row](const auto& entry) { return entry.first == row.Text(2); });
                        if (same == held.end()) {
                            held.emplace_back(row.Text(2), row.Int(5));
                        } else {
                            same->second = std::max(same->second, row.Int(5));
                        }
                    }
                });
        }
        return status;
    }

    ClientReport* Client(int64_t run_id, const std::string& address) {
        const auto server = servers_.find(run_id);
        if (server == servers_.end()) {
            return nullptr;
        }
        ClientReport& client = clients_[{server->second, address}];
        client.server = server->second;
        client.address = address;
        return &client;
    }

    // Seats each address held over time: its own level (taken less given back, never below
    // none) holds until its next request for the model, or the end of what is known.
    Status ReadClientTime() {
        return db_.Run(
            std::string("WITH ") + kWatchEnds +
                ", seg AS (SELECT r.run_id AS run_id, r.client AS client, r.model AS model,"
                " GREATEST(r.held, 0) AS lvl, r.seen_ms AS t0, " +
                LevelEnd("r.run_id, r.model, r.client") +
                " AS t1 FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
                " LEFT JOIN ends e ON e.server = ru.server WHERE r.outcome IN (" +
                LevelOutcomes() +
                ") AND r.held IS NOT NULL AND ru.started_ms < :to"
                " AND COALESCE(ru.ended_ms, :now) > :from" +
                ServerFilter(options_) +
                ") SELECT run_id, client, model,"
                " SUM(lvl * (LEAST(t1, :to, :now) - GREATEST(t0, :from)))"
                " FROM seg WHERE lvl > 0 AND LEAST(t1, :to, :now) > GREATEST(t0, :from)"
                " GROUP BY run_id, client, model",
            Params(options_), [this](const SqlRow& row) {
                if (ClientReport* client = Client(row.Int(0), row.Text(1))) {
                    client->seat_ms += row.Real(3);
                    client->Model(row.Text(2)).seat_ms += row.Real(3);
                }
            });
    }

    Status ReadHosts() {
        return db_.Run("SELECT h.server, h.address, h.host FROM qav_hosts h WHERE h.seen_ms < :to" +
                           ServerFilter(options_, "h"),
                       Params(options_), [this](const SqlRow& row) {
                           const auto client = clients_.find({row.Text(0), row.Text(1)});
                           if (client != clients_.end()) {
                               client->second.host = row.Text(2);
                           }
                       });
    }

    Status ReadRuns() {
        return db_.Run(
            "SELECT ru.server, ru.computer, ru.started_ms, ru.ended_ms, ru.ended_how,"
            " ru.end_offset FROM qav_runs ru WHERE ru.started_ms < :to"
            " AND COALESCE(ru.ended_ms, :now) >= :from" +
                ServerFilter(options_) + " ORDER BY ru.server, ru.started_ms, ru.id",
            Params(options_), [this](const SqlRow& row) {
                RunReport run;
                run.server = row.Text(0);
                run.computer = row.Text(1);
                run.started_ms = row.Int(2);
                run.ended_ms = row.IsNull(3) ? -1 : row.Int(3);
                run.ended_how = static_cast<int>(row.Int(4));
                run.end_offset = row.IsNull(5) ? -1 : row.Int(5);
                report_.runs.push_back(run);
            });
    }

    void Gather() {
        report_.period_starts = PeriodStarts(options_.from_ms, options_.to_ms, options_.step);
        static const std::vector<int64_t> unwatched;
        for (const auto& entry : series_) {
            const auto covered = covered_.find(entry.first.first);
            report_.models.push_back(
                GatherModel(entry.first.first, entry.first.second, entry.second,
                            covered == covered_.end() ? unwatched : covered->second,
                            report_.period_starts, options_));
        }
        for (auto& entry : clients_) {
            std::sort(entry.second.peak_held.begin(), entry.second.peak_held.end());
            report_.clients.push_back(std::move(entry.second));
        }
        std::sort(report_.gaps.begin(), report_.gaps.end(),
                  [](const GapReport& a, const GapReport& b) {
                      return std::tie(a.server, a.from_ms) < std::tie(b.server, b.from_ms);
                  });
    }

    Database& db_;
    const ReportOptions& options_;
    Report& report_;
    int64_t hours_;
    std::map<Key, HourSeries> series_;
    std::map<std::string, std::vector<int64_t>> covered_;  // per server and hour
    std::map<int64_t, std::string> servers_;               // of each run
    std::map<Key, ClientReport> clients_;                  // server, address
};

}  // namespace

Status BuildReport(Database& db, const ReportOptions& options, Report& report) {
    report = Report{};
    report.options = options;
    if (options.to_ms <= options.from_ms) {
        return Failure(Code::kFailed, "the range is empty: its end is not after its start");
    }
    return Builder(db, options, report).Build();
}

ClientReport::PerModel& ClientReport::Model(const std::string& name) {
    auto at = std::lower_bound(
        per_model.begin(), per_model.end(), name,
        [](const PerModel& entry, const std::string& key) { return entry.model < key; });
    if (at == per_model.end() || at->model != name) {
        at = per_model.insert(at, PerModel{name});
    }
    return *at;
}

std::string RunEndText(const RunReport& run) {
    switch (static_cast<RunEnd>(run.ended_how)) {
        case RunEnd::kStopped:
            return "stopped";
        case RunEnd::kRestarted:
            return "started again";
        case RunEnd::kUnseen:
            return "end not seen (no collector watched; lines after byte " +
                   std::to_string(run.end_offset) + " of its log may be lost)";
    }
    return "going on";
}

std::string ModelTitle(const Report& report, const ModelReport& model) {
    for (const ModelReport& other : report.models) {
        if (other.server != model.server) {
            return model.server + " " + model.model;  // several servers
        }
    }
    return model.model;
}

}  // namespace usage
