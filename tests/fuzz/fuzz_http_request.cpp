// Any bytes, in any pieces, as a request head that `serve` reads: never a crash or a read past
// the bytes; the end of the head is found the same whatever the pieces; a head read whole has
// a path that is the start of its target, and a refusal says one of the statuses the front
// sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "usage/live/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte sets the size of the pieces, and the bound of the head.
    const size_t piece = 1 + data[0] % 16;
    const size_t most = 16 + data[0] * 8u;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const size_t whole_end = usage::HeadEnd(bytes, 0);
    std::string received;
    size_t found = std::string::npos;
    for (size_t at = 0; at < bytes.size() && found == std::string::npos; at += piece) {
        const size_t before = received.size();
        received += bytes.substr(at, piece);
        found = usage::HeadEnd(received, before);
    }
    if (found != whole_end) {
        std::abort();
    }

    usage::RequestHead head;
    int status = 0;
    switch (usage::ReadRequestHead(bytes, most, 64, head, status)) {
        case usage::HeadState::kComplete:
            if (head.path.empty() || head.path[0] != '/' ||
                head.path.find_first_of(" ?\r\n") != std::string::npos) {
                std::abort();
            }
            break;
        case usage::HeadState::kRefused:
            if (status != 400 && status != 414 && status != 431) {
                std::abort();
            }
            break;
        case usage::HeadState::kIncomplete:
            if (bytes.size() >= most) {
                std::abort();  // a head is refused once it fills its bytes
            }
            break;
    }
    return 0;
}
