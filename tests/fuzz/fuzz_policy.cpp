// A seat policy file in: read, printed back as the checker prints it, read again, and asked
// about takes by addresses and models named by the input's bytes.
// Checks: what was read reads back the same, and every refusal names a rule of the policy.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/seat_policy.h"

namespace {

namespace policy = qav::policy;

// The policy in the file's own words: its groups, then its rules.
std::string Printed(const policy::Policy& read) {
    std::string text;
    for (const policy::Group& group : read.groups) {
        text += "GROUP " + group.name;
        for (const policy::Network& network : group.networks) {
            text += " " + policy::NetworkText(network);
        }
        text += "\n";
    }
    for (const policy::Rule& rule : read.rules) {
        text += policy::RuleText(read, rule) + "\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    policy::Policy read;
    policy::ParseError error;
    if (!policy::ParsePolicy(text, read, error)) {
        if (error.line < 1 || error.what.empty()) {
            std::abort();  // an error names its line and what is wrong
        }
        return 0;
    }
    const std::string printed = Printed(read);
    policy::Policy again;
    if (!policy::ParsePolicy(printed, again, error) || Printed(again) != printed) {
        std::abort();
    }
    for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        const uint32_t ip = static_cast<uint32_t>(data[i]) << 24 | data[i + 1] << 16 |
                            data[i + 2] << 8 | data[i + 3];
        std::string model = "*";
        if (!read.rules.empty()) {
            model = read.rules[data[i] % read.rules.size()].model;
        }
        policy::Holdings holdings;
        holdings.held = data[i + 1] % 4;
        holdings.free_seats = data[i + 2] % 8;
        const policy::Decision decision = policy::DecideTake(read, ip, model, holdings);
        if (!decision.allowed &&
            (decision.rule < 0 || static_cast<size_t>(decision.rule) >= read.rules.size())) {
            std::abort();
        }
    }
    return 0;
}
