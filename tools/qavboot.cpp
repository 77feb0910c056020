// qavboot: the Linux stand-in service manager's boot step. Started by the init system when
// the machine comes up, it starts every service installed for automatic start, as the
// Windows service manager does at boot; with --stop (at shutdown) it stops every running
// service and waits for each to end, ending those that do not. Exit 0 when all went well, 1
// when a service failed to start or to stop.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"
#include "platform/posix/scm_files_posix.h"
#include "platform/posix/standin_root_posix.h"
#include "platform/service_manager.h"

namespace {

using platform::ServiceHandle;
using platform::ServiceStatus;

platform::ServiceManager& Manager() {
    return platform::TheServiceManager();
}

constexpr int kStepMs = 100;
// How long a service may take to report running, and how long it must then keep running to
// count as started: a service that reports running and stops at once did not start.
constexpr int kStartWaitMs = 10000;
constexpr int kSettleMs = 1000;
// How long a service may take to stop before its process is ended.
constexpr int kStopWaitMs = 10000;

// Polls the state for up to `wait_ms` while it is `passing`; the last state seen.
uint32_t StateAfter(ServiceHandle service, uint32_t passing, int wait_ms) {
    ServiceStatus status;
    status.dwCurrentState = platform::kServiceStopped;
    for (int waited = 0;; waited += kStepMs) {
        if (!Manager().QueryStatus(service, status)) {
            return platform::kServiceStopped;
        }
        if (status.dwCurrentState != passing || waited >= wait_ms) {
            return status.dwCurrentState;
        }
        Manager().Sleep(kStepMs);
    }
}

// Whether a service that was just started runs, and stays running; says why not.
bool Started(ServiceHandle service, const std::string& name) {
    const uint32_t state = StateAfter(service, platform::kServiceStartPending, kStartWaitMs);
    const char* why = nullptr;
    if (state == platform::kServiceStartPending) {
        why = "it did not report running within 10 s";
    } else if (state != platform::kServiceRunning) {
        why = "it stopped while starting";
    } else {
        Manager().Sleep(kSettleMs);
        if (StateAfter(service, platform::kServiceRunning, 0) != platform::kServiceRunning) {
            why = "it stopped right after it reported running";
        }
    }
    if (why == nullptr) {
        std::printf("%s: started\n", name.c_str());
        return true;
    }
    std::printf("%s: failed to start: %s; its events are in %s/events.log\n", name.c_str(), why,
                platform::StandinRoot().c_str());
    return false;
}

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
    if (!Manager().StartServiceProcess(service)) {
        std::printf("%s: failed to start: its program could not be run\n", name.c_str());
        return false;
    }
    return Started(service, name);
}

bool StopIfRunning(ServiceHandle service, const std::string& name) {
    ServiceStatus status;
    if (!Manager().QueryStatus(service, status) ||
        status.dwCurrentState == platform::kServiceStopped) {
        return true;
    }
    Manager().ControlService(service, platform::kServiceControlStop, status);
    for (int waited = 0; waited < kStopWaitMs; waited += kStepMs) {
        if (Manager().QueryStatus(service, status) &&
            status.dwCurrentState == platform::kServiceStopped) {
            std::printf("%s: stopped\n", name.c_str());
            return true;
        }
        Manager().Sleep(kStepMs);
    }
    const bool ended = platform::EndServiceProcess(name, status.dwServiceType);
    std::printf("%s: did not stop within 10 s; %s\n", name.c_str(),
                ended ? "its process was ended" : "its process could not be ended");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (qav::PrintVersionIfAsked(argc, argv, "qavboot")) {
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: %s [--stop]\n", argv[0]);
        return 0;
    }
    const bool stop = argc == 2 && std::strcmp(argv[1], "--stop") == 0;
    if (argc > 2 || (argc == 2 && !stop)) {
        std::fprintf(stderr, "usage: %s [--stop]\n", argv[0]);
        return 2;
    }
    const platform::ScopedManager manager(Manager(),
                                          Manager().OpenManager(platform::kScManagerAllAccess));
    if (!manager) {
        std::fprintf(stderr, "qavboot: cannot open the service manager\n");
        return 1;
    }
    bool ok = true;
    for (const std::string& name : platform::ListServiceEntries()) {
        const platform::ScopedService service(
            Manager(),
            Manager().OpenServiceHandle(manager.get(), name, platform::kServiceAllAccess));
        if (!service) {
            continue;  // removed meanwhile
        }
        ok = (stop ? StopIfRunning(service.get(), name) : StartIfAutomatic(service.get(), name)) &&
             ok;
    }
    return ok ? 0 : 1;
}
