// A report as a table for people and as CSV for spreadsheets.
#pragma once

#include <string>

#include "usage/report.h"

namespace usage {

std::string ReportTable(const Report& report);
// One row per model and period.
std::string ReportCsv(const Report& report);
// One row per client address and model.
std::string ClientsCsv(const Report& report);

// The name a model goes by in a report: with its server's label where there are several.
std::string ModelTitle(const Report& report, const ModelReport& model);
std::string Percent(double share);

}  // namespace usage
