// The second half of a report: the figures the history gave hour by hour, gathered into the
// periods asked for, the heat map of the week and the total of the range.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "usage/views/report.h"

namespace usage {

// One model's figures per hour of the range, from its first hour on.
struct HourSeries {
    int64_t seats = 0;
    std::vector<int64_t> peak;
    std::vector<double> area;
    std::vector<int64_t> full;       // milliseconds with every seat in use
    std::vector<LevelTimes> levels;  // unsorted
    // Taken, refused (no seat free), given back, refused give-back, refused by the policy.
    std::vector<std::array<int64_t, 5>> counts;
};

// Adds `ms` at `level` (above none) to `levels`.
void AddLevel(LevelTimes& levels, int64_t level, int64_t ms);

// `covered`: per hour of the range, the milliseconds a collector watched the model's server.
ModelReport GatherModel(const std::string& server, const std::string& model,
                        const HourSeries& series, const std::vector<int64_t>& covered,
                        const std::vector<int64_t>& period_starts, const ReportOptions& options);

}  // namespace usage
