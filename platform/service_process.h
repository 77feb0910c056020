// The service process as the service sees itself: the dispatcher that runs it, the control
// handler, and the status it reports to the manager. Reached only through
// TheServiceProcess(), so tests can put a fake in its place.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service_types.h"

namespace platform {

using StatusHandle = uintptr_t;  // 0 is no handle

class ServiceProcess {
  public:
    virtual ~ServiceProcess() = default;

    // Hands the calling thread to the dispatcher, which runs `main` on a thread of its own
    // and the control handler on the calling one. Returns when the service has stopped;
    // false at once when the process was not started by the manager.
    virtual bool RunDispatcher(const std::string& name, ServiceMainFunction main) = 0;
    virtual StatusHandle RegisterControlHandler(const std::string& name,
                                                ControlHandlerFunction handler) = 0;
    virtual bool SetStatus(StatusHandle handle, const ServiceStatus& status) = 0;
    // The process-wide start-up of a service program: critical-error and open-file boxes off.
    virtual void InitServiceProcess() = 0;
};

ServiceProcess& TheServiceProcess();
// Puts `process` in place of the one in use and returns that one; null restores the real one.
ServiceProcess* UseServiceProcess(ServiceProcess* process);

}  // namespace platform
