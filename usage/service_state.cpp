#include "usage/service_state.h"

#include "platform/service_manager.h"

namespace usage {

ServiceLook LookAtService(const std::string& name) {
    ServiceLook look;
    if (name.empty()) {
        look.why = "no service is named";
        return look;
    }
    platform::ServiceManager& manager = platform::TheServiceManager();
    const platform::ScopedManager connection(manager,
                                             manager.OpenManager(platform::kScManagerConnect));
    if (!connection) {
        look.why = "the service manager cannot be asked";
        return look;
    }
    const platform::ScopedService service(
        manager, manager.OpenServiceHandle(connection.get(), name, platform::kServiceQueryStatus));
    platform::ServiceStatus status;
    if (!service) {
        // A server that is not installed is not running: its seats are free for nobody, and
        // an alert on a stopped server must not fall silent when it is removed.
        look.state = ServiceState::kStopped;
        look.why = "the service " + name + " is not installed on this machine";
    } else if (!manager.QueryStatus(service.get(), status)) {
        look.why = "the service manager does not say how " + name + " stands";
    } else {
        look.state = status.dwCurrentState == platform::kServiceStopped ? ServiceState::kStopped
                                                                        : ServiceState::kRunning;
    }
    return look;
}

const char* StateWord(ServiceState state) {
    switch (state) {
        case ServiceState::kRunning:
            return "running";
        case ServiceState::kStopped:
            return "stopped";
        case ServiceState::kUnknown:
            break;
    }
    return "unknown";
}

}  // namespace usage
