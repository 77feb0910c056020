#include "usage/views/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "usage/log/replay.h"
#include "usage/local_time.h"
#include "usage/views/report_gather.h"

namespace usage {
namespace {

// The start of the period after the one that holds `ms`.
int64_t NextPeriod(int64_t ms, ReportStep step) {
    std::tm local = LocalTime(ms);
    if (step == ReportStep::kHour) {
        return ms - ms % 1000 - (local.tm_min * 60 + local.tm_sec) * 1000 + kHourMs;
    }
    local.tm_min = 0;
    local.tm_sec = 0;
    switch (step) {
        case ReportStep::kHour:
            break;
        case ReportStep::kDay:
            local.tm_hour = 0;
            local.tm_mday += 1;
            break;
        case ReportStep::kWeek:
            local.tm_hour = 0;
            local.tm_mday += 7 - (local.tm_wday + 6) % 7;  // to the next Monday
            break;
        case ReportStep::kMonth:
            local.tm_hour = 0;
            local.tm_mday = 1;
            local.tm_mon += 1;
            break;
    }
    return ToMs(local);
}

// An outcome as the history stores it, for a statement's text.
std::string Number(Outcome outcome) {
    return std::to_string(static_cast<int>(outcome));
}

std::string ServerFilter(const ReportOptions& options) {
    return options.server.empty() ? "" : " AND ru.server = :server";
}

SqlParams Params(const ReportOptions& options) {
    return {{"from", SqlValue::Int(options.from_ms)},
            {"to", SqlValue::Int(options.to_ms)},
            {"now", SqlValue::Int(options.now_ms)},
            {"server", SqlValue::Text(options.server)}};
}

class Builder {
  public:
    Builder(Database& db, const ReportOptions& options, Report& report)
        : db_(db),
          options_(options),
          report_(report),
          hours_(std::max<int64_t>(0, (options.to_ms - options.from_ms + kHourMs - 1) / kHourMs)) {}

    Status Build() {
        Status status = ReadModels();
        if (status.ok()) {
            status = ReadCounts();
        }
        if (status.ok()) {
            status = ReadUse();
        }
        if (status.ok()) {
            status = ReadClients();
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
            series.counts.assign(hours_, {0, 0, 0, 0});
        }
        return series;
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
                const int first = static_cast<int>(Outcome::kTook);
                if (outcome < first || outcome > static_cast<int>(Outcome::kGiveBackRefused) ||
                    hour < 0 || hour >= hours_) {
                    return;
                }
                Series({row.Text(0), row.Text(1)}).counts[hour][outcome - first] += count;
            });
    }

    // Seats in use are a step function: each take or give-back sets the level until the next
    // one of the same run and model, and a run ends at the next run's start. Each step is cut
    // to the range; steps inside one hour are summed by the database, the few that cross an
    // hour's end are spread over their hours here.
    Status ReadUse() {
        const std::string hour_of_start = "(c0 - :from) / 3600000";
        const std::string hour_of_end = "(GREATEST(c1 - 1, c0) - :from) / 3600000";
        return db_.Run(
            "WITH seg AS (SELECT ru.server AS server, r.model AS model, r.in_use AS lvl,"
            " r.seen_ms AS t0, COALESCE(LEAD(r.seen_ms) OVER"
            " (PARTITION BY r.run_id, r.model ORDER BY r.id), ru.ended_ms, :now) AS t1"
            " FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
            " WHERE r.outcome IN (" +
                Number(Outcome::kTook) + ", " + Number(Outcome::kGaveBack) +
                ") AND ru.started_ms < :to"
                " AND COALESCE(ru.ended_ms, :now) > :from" +
                ServerFilter(options_) +
                "), clip AS MATERIALIZED (SELECT server, model, lvl,"
                " GREATEST(t0, :from) AS c0, LEAST(t1, :to) AS c1 FROM seg"
                // Lines read together share their time: a level that lasted no time
                // still counts for the peak.
                " WHERE lvl > 0 AND t0 < :to AND t1 >= t0 AND (t1 > :from OR t0 >= :from))"
                " SELECT server, model, " +
                hour_of_start + " AS h, SUM(lvl * (c1 - c0)), MAX(lvl), 0, 0 FROM clip WHERE " +
                hour_of_start + " = " + hour_of_end +
                " GROUP BY server, model, h"
                " UNION ALL SELECT server, model, -1, lvl, lvl, c0, c1 FROM clip WHERE " +
                hour_of_start + " <> " + hour_of_end,
            Params(options_), [this](const SqlRow& row) {
                HourSeries& series = Series({row.Text(0), row.Text(1)});
                const int64_t hour = row.Int(2);
                if (hour >= 0) {
                    if (hour < hours_) {
                        series.area[hour] += row.Real(3);
                        series.peak[hour] = std::max(series.peak[hour], row.Int(4));
                    }
                    return;
                }
                Spread(series, row.Int(4), row.Int(5), row.Int(6));
            });
    }

    void Spread(HourSeries& series, int64_t level, int64_t from, int64_t to) {
        for (int64_t hour = (from - options_.from_ms) / kHourMs; hour < hours_; ++hour) {
            const int64_t start = options_.from_ms + hour * kHourMs;
            const int64_t end = start + kHourMs;
            if (start >= to) {
                break;
            }
            const int64_t inside = std::min(end, to) - std::max(start, from);
            if (inside > 0) {
                series.area[hour] += static_cast<double>(level) * static_cast<double>(inside);
                series.peak[hour] = std::max(series.peak[hour], level);
            }
        }
    }

    // Grouped by run rather than by server, which spares the database a join per row; the
    // runs are then gathered by their server here.
    Status ReadClients() {
        std::map<int64_t, std::string> servers;
        Status status = db_.Run(
            "SELECT ru.id, ru.server FROM qav_runs ru WHERE ru.started_ms < :to" +
                ServerFilter(options_),
            Params(options_), [&servers](const SqlRow& row) { servers[row.Int(0)] = row.Text(1); });
        std::map<Key, ClientReport> clients;
        if (status.ok()) {
            status = db_.Run(
                "SELECT r.run_id, r.client, r.model, COUNT(*),"
                " SUM(CASE WHEN r.outcome = " +
                    Number(Outcome::kRefused) +
                    " THEN 1 ELSE 0 END), MAX(r.held)"
                    " FROM qav_requests r WHERE r.seen_ms >= :from AND r.seen_ms < :to"
                    " GROUP BY r.run_id, r.client, r.model",
                Params(options_), [&servers, &clients](const SqlRow& row) {
                    const auto server = servers.find(row.Int(0));
                    if (server == servers.end()) {
                        return;  // another server's run
                    }
                    ClientReport& client = clients[{server->second, row.Text(1)}];
                    client.server = server->second;
                    client.address = row.Text(1);
                    client.requests += row.Int(3);
                    client.refusals += row.Int(4);
                    if (!row.IsNull(5) && row.Int(5) > 0) {
                        auto& held = client.peak_held;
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
        for (auto& entry : clients) {
            std::sort(entry.second.peak_held.begin(), entry.second.peak_held.end());
            report_.clients.push_back(std::move(entry.second));
        }
        return status;
    }

    void Gather() {
        report_.period_starts = PeriodStarts(options_.from_ms, options_.to_ms, options_.step);
        for (const auto& entry : series_) {
            report_.models.push_back(GatherModel(entry.first.first, entry.first.second,
                                                 entry.second, report_.period_starts, options_));
        }
    }

    Database& db_;
    const ReportOptions& options_;
    Report& report_;
    int64_t hours_;
    std::map<Key, HourSeries> series_;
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

std::string ModelTitle(const Report& report, const ModelReport& model) {
    for (const ModelReport& other : report.models) {
        if (other.server != model.server) {
            return model.server + " " + model.model;  // several servers
        }
    }
    return model.model;
}

std::vector<int64_t> PeriodStarts(int64_t from_ms, int64_t to_ms, ReportStep step) {
    std::vector<int64_t> starts;
    for (int64_t start = from_ms; start < to_ms; start = NextPeriod(start, step)) {
        starts.push_back(start);
    }
    return starts;
}

std::string PeriodLabel(int64_t start_ms, ReportStep step) {
    const std::tm local = LocalTime(start_ms);
    char text[32] = "";
    const char* format = step == ReportStep::kHour    ? "%Y-%m-%d %H:00"
                         : step == ReportStep::kWeek  ? "%G-W%V"
                         : step == ReportStep::kMonth ? "%Y-%m"
                                                      : "%Y-%m-%d";
    std::strftime(text, sizeof text, format, &local);
    return text;
}

int64_t NextLocalMidnight(int64_t ms) {
    return NextPeriod(ms, ReportStep::kDay);
}

int64_t LocalDateToMs(const std::string& date) {
    std::tm local{};
    char tail = 0;
    if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &tail) != 3 ||
        local.tm_mon < 1 || local.tm_mon > 12 || local.tm_mday < 1 || local.tm_mday > 31 ||
        local.tm_year < 1970) {
        return -1;
    }
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    return ToMs(local);
}

}  // namespace usage
