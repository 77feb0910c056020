#include "config/machine_env.h"

#include <cstdint>

#include "platform/machine_env.h"

namespace {

// Read capacity, terminating zero byte included.
constexpr uint32_t kValueCapacity = kLongestMachineEnvValue + 1;

}  // namespace

int GetMachineEnvVar(const std::string& name, std::string& text, std::string* trouble) {
    // `text` is cleared only after the lookup: a caller may pass one string as both.
    char buffer[kValueCapacity];
    uint32_t size = 0;
    std::string why;
    const bool found = platform::QueryMachineEnv(name, buffer, kValueCapacity, size, &why);
    if (trouble != nullptr) {
        *trouble = why;
    }
    if (!found) {
        text.clear();
        return -1;
    }
    uint32_t length = 0;
    while (length < size && buffer[length] != '\0') {
        ++length;
    }
    text.assign(buffer, length);
    return 0;
}

int SetMachineEnvVar(const std::string& name, const std::string& text) {
    // A text that does not fit the read capacity with its zero byte could be stored but
    // never read back: a log path set that way would silently stop the log.
    if (name.empty() || text.empty() || text.size() >= kValueCapacity) {
        return -1;
    }
    return platform::WriteMachineEnv(name, text) ? 0 : -1;
}

int DeleteMachineEnvVar(const std::string& name) {
    return platform::DeleteMachineEnv(name) ? 0 : -1;
}
