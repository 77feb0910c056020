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
    std::vector<std::array<int64_t, 4>> counts;  // taken, refused, given back, refused give-back
};

ModelReport GatherModel(const std::string& server, const std::string& model,
                        const HourSeries& series, const std::vector<int64_t>& period_starts,
                        const ReportOptions& options);

}  // namespace usage
