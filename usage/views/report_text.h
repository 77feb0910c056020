// A report as a table for people and as CSV for spreadsheets.
#pragma once

#include <string>

#include "usage/views/report.h"

namespace usage {

std::string ReportTable(const Report& report);
// The runs of the server in the range and the times no collector watched, as table lines.
std::string RunsText(const Report& report);
// One row per model and period.
std::string ReportCsv(const Report& report);
// One row per client address and model.
std::string ClientsCsv(const Report& report);

}  // namespace usage
