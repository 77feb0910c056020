// The wall clock of the usage tool: the times the history keeps and the reports end at.
#pragma once

#include <chrono>
#include <cstdint>

namespace usage {

// Milliseconds since 1970, UTC.
inline int64_t WallClockMs() {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
}

}  // namespace usage
