// The server's log layout and the usage reader agree on every log the server can write: a
// table and requests made from the input go through the server's model file reader, request
// handling and log layout, and the replay must count each request as the server answered it
// and end where the server's table did.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/usage/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qavtest::Scenario scenario =
        qavtest::ScenarioFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    CReadLicense store;
    const std::vector<qavtest::Served> served = qavtest::Serve(scenario, store);
    const std::string mismatch =
        qavtest::CompareReplay(qavtest::LogOf(store, served), served, store);
    if (!mismatch.empty()) {
        std::fprintf(stderr, "round trip: %s\n", mismatch.c_str());
        std::abort();
    }
    return 0;
}
