#include "usage/views/report_gather.h"

#include <algorithm>

#include "usage/local_time.h"

namespace usage {
namespace {

// The one way figures add up: the peak is the highest, the rest are sums.
void AddTo(PeriodFigures& sum, const PeriodFigures& part) {
    sum.peak = std::max(sum.peak, part.peak);
    sum.area += part.area;
    sum.length_ms += part.length_ms;
    sum.taken += part.taken;
    sum.refused += part.refused;
    sum.given_back += part.given_back;
    sum.give_back_refused += part.give_back_refused;
}

PeriodFigures Hour(const HourSeries& series, int64_t hour) {
    PeriodFigures figures;
    figures.peak = series.peak[hour];
    figures.area = series.area[hour];
    figures.taken = series.counts[hour][0];
    figures.refused = series.counts[hour][1];
    figures.given_back = series.counts[hour][2];
    figures.give_back_refused = series.counts[hour][3];
    return figures;
}

// The periods with their starts and the part of each that has passed, and nothing in them.
std::vector<PeriodFigures> EmptyPeriods(const std::vector<int64_t>& starts,
                                        const ReportOptions& options) {
    std::vector<PeriodFigures> periods(starts.size());
    for (size_t p = 0; p < starts.size(); ++p) {
        const int64_t end = p + 1 < starts.size() ? starts[p + 1] : options.to_ms;
        periods[p].start_ms = starts[p];
        periods[p].length_ms = std::max<int64_t>(0, std::min(end, options.now_ms) - starts[p]);
    }
    return periods;
}

// Average seats in use by day of the week and hour of the day, over the hours that passed.
void FillHeat(const HourSeries& series, const ReportOptions& options, int64_t hours,
              ModelReport& model) {
    std::array<std::array<double, 24>, 7> counted{};
    for (int64_t hour = 0; hour < hours; ++hour) {
        const int64_t start = options.from_ms + hour * kHourMs;
        if (start >= options.now_ms) {
            break;
        }
        const std::tm local = LocalTime(start);
        const int day = (local.tm_wday + 6) % 7;
        model.heat[day][local.tm_hour] += series.area[hour] / kHourMs;
        counted[day][local.tm_hour] += 1;
    }
    for (int day = 0; day < 7; ++day) {
        for (int hour = 0; hour < 24; ++hour) {
            if (counted[day][hour] > 0) {
                model.heat[day][hour] /= counted[day][hour];
            }
        }
    }
}

}  // namespace

ModelReport GatherModel(const std::string& server, const std::string& model_name,
                        const HourSeries& series, const std::vector<int64_t>& period_starts,
                        const ReportOptions& options) {
    ModelReport model;
    model.server = server;
    model.model = model_name;
    model.seats = series.seats;
    model.periods = EmptyPeriods(period_starts, options);
    const int64_t hours = static_cast<int64_t>(series.peak.size());
    size_t p = 0;
    for (int64_t hour = 0; hour < hours; ++hour) {
        const int64_t start = options.from_ms + hour * kHourMs;
        while (p + 1 < period_starts.size() && period_starts[p + 1] <= start) {
            ++p;
        }
        AddTo(model.periods[p], Hour(series, hour));
    }
    FillHeat(series, options, hours, model);
    for (const PeriodFigures& figures : model.periods) {
        AddTo(model.total, figures);
    }
    model.total.start_ms = options.from_ms;
    return model;
}

}  // namespace usage
