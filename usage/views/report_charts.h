// The charts of the report's page, as inline SVG: per model the seats in use and the peaks
// and refusals per period, on a time axis that marks the server's starts and stops and leaves
// gaps where nothing was watched, and the use by hour of the week as a heat map with its key.
#pragma once

#include <string>

#include "usage/views/report.h"

namespace usage {

std::string UseChart(const Report& report, const ModelReport& model);
std::string BarChart(const Report& report, const ModelReport& model);
std::string HeatMap(const ModelReport& model);

// The CSS the charts are drawn with, and what they refer to: the hatching of time nobody
// watched, once in the page.
extern const char kChartStyle[];
extern const char kChartDefs[];

}  // namespace usage
