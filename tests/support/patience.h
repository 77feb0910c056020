// How long a test waits for the other side before it gives up.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace qavtest {

// A bound on a wait for something that is bound to come (an answer over loopback, a thread
// that reaches a point, a connection the server closes at its limit): far above what any
// loaded machine takes, which is milliseconds natively and at most seconds under
// ThreadSanitizer beside busy loops on both cores. It only ends a test whose event never
// comes; every wait ends as soon as the event is seen. A test of a deadline of the product
// waits this long beyond the deadline: it must end, not hang.
constexpr int kPatienceMs = 60000;

// Whether `done()` came true within kPatienceMs; it is asked every millisecond until then.
template <typename Done>
bool Eventually(Done done) {
    const int64_t give_up = platform::NowMs() + kPatienceMs;
    while (!done()) {
        if (platform::NowMs() >= give_up) {
            return false;
        }
        platform::SleepMs(1);
    }
    return true;
}

}  // namespace qavtest
