/*
 * Turns values into the text that the usage outputs share: JSON string literals, percentages,
 * short durations, use shares and per-model holding lists. Each function stands alone and keeps no
 * state.
 */
#include "usage/views/outputs.h"

#include <algorithm>

#include "common/text.h"
#include "usage/utf8.h"

namespace usage {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += qav::Format("\\u%04x", c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t length = Utf8Length(text, i)) {
            out.append(text, i, length);  // a whole UTF-8 character passes as it is
            // Less one, because the loop's own increment steps past the character's last byte.
            i += length - 1;
        } else {
            out += qav::Format("\\u%04x", c);  // any other byte is a Latin-1 character
        }
    }
    return out + "\"";
}

std::string Percent(double share) {
    return qav::Format("%.1f%%", share * 100);
}

// A negative time shows as "0ms". Each unit shown is cut down, never rounded: 516000 ms is 516 s,
// shown as "8m36s".
std::string WatchedText(int64_t ms) {
    const long long value = static_cast<long long>(std::max<int64_t>(0, ms));
    if (value < 1000) {
        return qav::Format("%lldms", value);
    }
    const long long seconds = value / 1000;
    if (seconds < 60) {
        return qav::Format("%llds", seconds);
    }
    if (seconds < 3600) {
        return qav::Format("%lldm%02llds", seconds / 60, seconds % 60);
    }
    // Up to two days the time is shown in hours: 83100 s is "23h05m", and 180000 s is "2d02h".
    if (seconds < 48 * 3600) {
        return qav::Format("%lldh%02lldm", seconds / 3600, seconds / 60 % 60);
    }
    return qav::Format("%lldd%02lldh", seconds / 86400, seconds / 3600 % 24);
}

double UseShare(double average_in_use, int64_t seats) {
    // Without seats (zero or fewer) the share is 0, so there is no division by zero.
    return seats > 0 ? average_in_use / static_cast<double>(seats) : 0;
}

std::string HeldList(const std::vector<std::pair<std::string, int64_t>>& held) {
    std::string list;
    for (const auto& entry : held) {
        // Only counts of exactly zero are left out, so a negative count is still listed.
        if (entry.second != 0) {
            list += (list.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
        }
    }
    return list.empty() ? "-" : list;
}

}  // namespace usage
