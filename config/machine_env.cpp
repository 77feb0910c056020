#include "config/machine_env.h"

#include <cstdint>

#include "platform/machine_env.h"

namespace {

// Read capacity, terminating zero byte included.
constexpr uint32_t kValueCapacity = 2000;

}  // namespace

int GetMachineEnvVar(const std::string& name, std::string& text) {
    text.clear();
    char buffer[kValueCapacity];
    uint32_t size = 0;
    if (!platform::QueryMachineEnv(name, buffer, kValueCapacity, size)) {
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
    if (name.empty() || text.empty()) {
        return -1;
    }
    return platform::WriteMachineEnv(name, text) ? 0 : -1;
}

int DeleteMachineEnvVar(const std::string& name) {
    return platform::DeleteMachineEnv(name) ? 0 : -1;
}
