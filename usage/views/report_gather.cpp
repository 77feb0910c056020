/*
 * Gathers a model's hourly figures into the requested periods, a week heat map and a total for the
 * range. GatherModel walks the hours in order and moves a one-way period cursor forward. It adds
 * each hour into its period through AddTo, then sets each period's passed time and sums the
 * periods into the total. Level times stay unsorted lists merged by AddLevel until
 * LevelNotExceeded sorts a copy.
 */
#include "usage/views/report_gather.h"

#include <algorithm>

#include "usage/local_time.h"

namespace usage {
namespace {

// The one way figures add up: the peak is the highest, the rest are sums.
void AddTo(PeriodFigures& sum, const PeriodFigures& part) {
    // start_ms is left as it is, so a period keeps its own start. Equal levels from two hours
    // merge into one entry.
    sum.peak = std::max(sum.peak, part.peak);
    sum.area += part.area;
    sum.length_ms += part.length_ms;
    sum.full_ms += part.full_ms;
    sum.passed_ms += part.passed_ms;
    for (const auto& level : part.levels) {
        AddLevel(sum.levels, level.first, level.second);
    }
    sum.taken += part.taken;
    sum.refused += part.refused;
    sum.given_back += part.given_back;
    sum.give_back_refused += part.give_back_refused;
    sum.refused_by_policy += part.refused_by_policy;
}

// Every series vector needs at least hour + 1 entries. Hours past the end of `covered` count as
// unwatched. passed_ms is left unset here.
PeriodFigures Hour(const HourSeries& series, const std::vector<int64_t>& covered, int64_t hour) {
    PeriodFigures figures;
    figures.peak = series.peak[hour];
    figures.area = series.area[hour];
    figures.length_ms = hour < static_cast<int64_t>(covered.size()) ? covered[hour] : 0;
    figures.full_ms = series.full[hour];
    figures.levels = series.levels[hour];
    figures.taken = series.counts[hour][0];
    figures.refused = series.counts[hour][1];
    figures.given_back = series.counts[hour][2];
    figures.give_back_refused = series.counts[hour][3];
    figures.refused_by_policy = series.counts[hour][4];
    return figures;
}

// The periods with their starts, and nothing in them.
std::vector<PeriodFigures> EmptyPeriods(const std::vector<int64_t>& starts) {
    std::vector<PeriodFigures> periods(starts.size());
    for (size_t p = 0; p < starts.size(); ++p) {
        periods[p].start_ms = starts[p];
    }
    return periods;
}

// Average seats in use by day of the week and hour of the day, over the watched time.
void FillHeat(const HourSeries& series, const std::vector<int64_t>& covered,
              const ReportOptions& options, int64_t hours, ModelReport& model) {
    std::array<std::array<double, 24>, 7> watched{};
    for (int64_t hour = 0; hour < hours && hour < static_cast<int64_t>(covered.size()); ++hour) {
        const std::tm local = LocalTime(options.from_ms + hour * kHourMs);
        // Moves Monday to row 0: Sunday gives (0+6)%7 = 6 and Monday gives (1+6)%7 = 0.
        const int day = (local.tm_wday + 6) % 7;
        model.heat[day][local.tm_hour] += series.area[hour];
        watched[day][local.tm_hour] += static_cast<double>(covered[hour]);
    }
    // The area divided by the watched milliseconds gives the average. A cell that was never
    // watched gets -1, so it differs from an average of zero.
    for (int day = 0; day < 7; ++day) {
        for (int hour = 0; hour < 24; ++hour) {
            model.heat[day][hour] =
                watched[day][hour] > 0 ? model.heat[day][hour] / watched[day][hour] : -1;
        }
    }
}

}  // namespace

// A linear search; a new level is appended at the end.
void AddLevel(LevelTimes& levels, int64_t level, int64_t ms) {
    for (auto& entry : levels) {
        if (entry.first == level) {
            entry.second += ms;
            return;
        }
    }
    levels.emplace_back(level, ms);
}

int64_t PeriodFigures::LevelNotExceeded(double share) const {
    LevelTimes sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    int64_t above_none = 0;
    for (const auto& level : sorted) {
        above_none += level.second;
    }
    // What is not spent at a level above none was spent with none in use.
    const double wanted = share * static_cast<double>(length_ms);
    double reached = static_cast<double>(std::max<int64_t>(0, length_ms - above_none));
    if (reached >= wanted) {
        return 0;
    }
    // Example: length 100 ms with levels {(2,30),(1,50)} and share 0.95. Idle time covers 20 and
    // 95 is wanted. Level 1 raises the sum to 70 and level 2 to 100, so 2 is returned.
    for (const auto& level : sorted) {
        reached += static_cast<double>(level.second);
        if (reached >= wanted) {
            return level.first;
        }
    }
    return sorted.empty() ? 0 : sorted.back().first;
}

ModelReport GatherModel(const std::string& server, const std::string& model_name,
                        const HourSeries& series, const std::vector<int64_t>& covered,
                        const std::vector<int64_t>& period_starts, const ReportOptions& options) {
    ModelReport model;
    model.server = server;
    model.model = model_name;
    model.seats = series.seats;
    model.periods = EmptyPeriods(period_starts);
    const int64_t hours = static_cast<int64_t>(series.peak.size());
    size_t p = 0;
    for (int64_t hour = 0; hour < hours; ++hour) {
        const int64_t start = options.from_ms + hour * kHourMs;
        // The starts must be ascending. Hours before the first start fall into period 0.
        while (p + 1 < period_starts.size() && period_starts[p + 1] <= start) {
            ++p;
        }
        AddTo(model.periods[p], Hour(series, covered, hour));
    }
    FillHeat(series, covered, options, hours, model);
    // Example: a period from 10:00 to 11:00 with now at 10:20 gets 20 minutes passed. A period
    // wholly in the future gets 0.
    const int64_t known_to = std::min(options.to_ms, options.now_ms);
    for (size_t q = 0; q < model.periods.size(); ++q) {
        PeriodFigures& figures = model.periods[q];
        const int64_t end = q + 1 < period_starts.size() ? period_starts[q + 1] : options.to_ms;
        figures.passed_ms = std::max<int64_t>(0, std::min(end, known_to) - figures.start_ms);
        AddTo(model.total, figures);
    }
    // AddTo never sets start_ms, so the total takes the range's start.
    model.total.start_ms = options.from_ms;
    return model;
}

}  // namespace usage
