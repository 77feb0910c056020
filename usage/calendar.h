// The local calendar of reports: periods of an hour, a day, an ISO week or a month, their
// names, and dates as people write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usage {

enum class ReportStep { kHour, kDay, kWeek, kMonth };

// The starts of the periods of `step` from `from_ms` to `to_ms`, in local time; the first is
// `from_ms` itself.
std::vector<int64_t> PeriodStarts(int64_t from_ms, int64_t to_ms, ReportStep step);

// "2026-12-08", "2026-12-08 09:00", "2026-W50", "2026-12": how a period is named.
std::string PeriodLabel(int64_t start_ms, ReportStep step);

// Local midnight of a "YYYY-MM-DD" date, in milliseconds; -1 when it is not such a date.
int64_t LocalDateToMs(const std::string& date);

// The local midnight after `ms` (23 or 25 hours on, where the clocks change).
int64_t NextLocalMidnight(int64_t ms);

}  // namespace usage
