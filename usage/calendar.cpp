// The local calendar of reports: periods of an hour, a day, an ISO week or a month, their
// names, and dates as people write them.
#include "usage/calendar.h"

#include <cstdio>

#include "usage/local_time.h"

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

}  // namespace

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
    const std::tm asked = local;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    const int64_t ms = ToMs(local);
    // A day the month does not have (2026-02-30) would be moved on by the calendar.
    const std::tm found = LocalTime(ms);
    if (found.tm_year + 1900 != asked.tm_year || found.tm_mon + 1 != asked.tm_mon ||
        found.tm_mday != asked.tm_mday) {
        return -1;
    }
    return ms;
}

}  // namespace usage
