// Network helpers for tests, on the platform's own calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace qavtest {

// Reads until the peer closes the connection, an error, or `timeout_ms` is spent; what came.
inline std::string ReadUntilClosed(platform::Socket socket, int timeout_ms) {
    std::string received;
    const std::vector<platform::Socket> sockets{socket};
    std::vector<char> ready;
    char chunk[2048];
    const int64_t deadline = platform::NowMs() + timeout_ms;
    for (int64_t left = timeout_ms;
         left > 0 && platform::WaitReadable(sockets, ready, static_cast<int>(left)) > 0;
         left = deadline - platform::NowMs()) {
        const int got = platform::Receive(socket, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    return received;
}

}  // namespace qavtest
