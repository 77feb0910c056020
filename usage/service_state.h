// Whether the seat service runs, as this machine's service manager tells it. The server writes
// nothing when it stops, so the usage tools ask the manager: a stopped server holds no seats.
#pragma once

#include <string>

namespace usage {

// The name the service is installed under.
constexpr const char kServiceName[] = "QavlinServer";

enum class ServiceState {
    kUnknown,  // no service to ask: none named, or the manager says nothing
    kRunning,  // starting, running or on its way to stop: it may still answer
    kStopped,  // stopped, or not installed at all: nobody can take a seat through it
};

struct ServiceLook {
    ServiceState state = ServiceState::kUnknown;
    // For kUnknown: why the state cannot be had. For kStopped: "" when the service is
    // installed, or that it is not (-remove took it out, say), which is stopped all the same.
    std::string why;
};

// Asks the manager in use about the service `name`; an empty name asks nothing.
ServiceLook LookAtService(const std::string& name);

// "running", "stopped" or "unknown", as the outputs write it.
const char* StateWord(ServiceState state);

}  // namespace usage
