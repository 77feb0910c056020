// Local time of the machine the usage tool runs on: the periods of reports follow its clock,
// and the moments it shows people are in it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace usage {

constexpr int64_t kHourMs = 3600000;

// The local calendar time of `ms` (milliseconds since 1970); all zero if it has none.
inline std::tm LocalTime(int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    if (const std::tm* converted = std::localtime(&seconds)) {
        local = *converted;
    }
    return local;
}

// Milliseconds since 1970 of a local calendar time, whether summer time holds then or not.
inline int64_t ToMs(std::tm local) {
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local)) * 1000;
}

// "2026-12-13 14:02:11": a moment for people, in local time.
inline std::string LocalStamp(int64_t ms) {
    const std::tm local = LocalTime(ms);
    char text[32] = "";
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace usage
