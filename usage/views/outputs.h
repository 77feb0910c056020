// What the usage outputs (the live view, the reports' table, CSV and page) write alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace usage {

// A JSON string literal of an 8-bit text: valid UTF-8 passes, other bytes are read as
// Latin-1, so the result is always valid JSON.
std::string JsonString(const std::string& text);

// "12.5%".
std::string Percent(double share);

// A time watched, short enough for a column: "18ms", "42s", "8m36s", "23h05m", "27d09h".
std::string WatchedText(int64_t ms);

// What a mark after a period's watched time means, for a note under its figures.
constexpr const char kLittleWatchedNote[] =
    "watched for less than a quarter of the period: its figures rest on little time";

// Seats in use on average as a share of the seats; 0 without seats.
double UseShare(double average_in_use, int64_t seats);

// "CAM 1, CAE 2": the seats held per model, in the order given, leaving out models with none;
// "-" when none is held.
std::string HeldList(const std::vector<std::pair<std::string, int64_t>>& held);

}  // namespace usage
