// qavboot: the Linux stand-in service manager's boot step. Started by the init system when
// the machine comes up, it starts every service installed for automatic start, as the
// Windows service manager does at boot; with --stop (at shutdown) it stops every running
// service and waits for each to end. Exit 0 when all went well, 1 when a service failed.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/scm_files_posix.h"
#include "platform/service_manager.h"

namespace {

using platform::ServiceHandle;
using platform::ServiceStatus;

platform::ServiceManager& Manager() {
    return platform::TheServiceManager();
}

constexpr int kStopWaitMs = 30000;

bool StartIfAutomatic(ServiceHandle service, const std::string& name) {
    platform::ServiceConfig config;
    ServiceStatus status;
    if (!Manager().QueryConfig(service, 8192, config) ||
        config.start_type != platform::kServiceAutoStart) {
        return true;
    }
    if (Manager().QueryStatus(service, status) &&
        status.dwCurrentState != platform::kServiceStopped) {
        return true;  // runs already
    }
    const bool started = Manager().StartServiceProcess(service);
    std::printf("%s: %s\n", name.c_str(), started ? "started" : "failed to start");
    return started;
}

bool StopIfRunning(ServiceHandle service, const std::string& name) {
    ServiceStatus status;
    if (!Manager().QueryStatus(service, status) ||
        status.dwCurrentState == platform::kServiceStopped) {
        return true;
    }
    Manager().ControlService(service, platform::kServiceControlStop, status);
    for (int waited = 0; waited < kStopWaitMs; waited += 100) {
        if (Manager().QueryStatus(service, status) &&
            status.dwCurrentState == platform::kServiceStopped) {
            std::printf("%s: stopped\n", name.c_str());
            return true;
        }
        Manager().Sleep(100);
    }
    std::printf("%s: failed to stop\n", name.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool stop = argc == 2 && std::strcmp(argv[1], "--stop") == 0;
    if (argc > 2 || (argc == 2 && !stop)) {
        std::fprintf(stderr, "usage: %s [--stop]\n", argv[0]);
        return 2;
    }
    const platform::ScopedManager manager(Manager().OpenManager(platform::kScManagerAllAccess));
    if (!manager) {
        std::fprintf(stderr, "qavboot: cannot open the service manager\n");
        return 1;
    }
    bool ok = true;
    for (const std::string& name : platform::ListServiceEntries()) {
        const platform::ScopedService service(
            Manager().OpenServiceHandle(manager.get(), name, platform::kServiceAllAccess));
        if (!service) {
            continue;  // removed meanwhile
        }
        ok = (stop ? StopIfRunning(service.get(), name) : StartIfAutomatic(service.get(), name)) &&
             ok;
    }
    return ok ? 0 : 1;
}
