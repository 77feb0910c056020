// The service control manager as the management commands see it: open it and a service,
// create, delete, control, start and query services. On Windows the real manager; on Linux a
// stand-in of our own (docs/linux-standins.md). Reached only through TheServiceManager(), so
// tests can put a fake in its place.
#pragma once

#include <cstdint>
#include <string>

#include "platform/scoped_handle.h"
#include "platform/service_types.h"

namespace platform {

// Two kinds of handle, so that a service handle cannot be given where the manager's is meant.
enum class ManagerHandle : uintptr_t { kNone = 0 };
enum class ServiceHandle : uintptr_t { kNone = 0 };

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;

    virtual ManagerHandle OpenManager(uint32_t access) = 0;
    virtual ServiceHandle OpenServiceHandle(ManagerHandle manager, const std::string& name,
                                            uint32_t access) = 0;
    virtual ServiceHandle CreateServiceEntry(ManagerHandle manager,
                                             const ServiceDefinition& definition) = 0;
    virtual bool DeleteService(ServiceHandle service) = 0;
    virtual bool ControlService(ServiceHandle service, uint32_t control, ServiceStatus& status) = 0;
    virtual bool StartServiceProcess(ServiceHandle service) = 0;
    // `status` is left as it was when the query fails.
    virtual bool QueryStatus(ServiceHandle service, ServiceStatus& status) = 0;
    // Reads the configuration into an area of `area_size` bytes; false when it does not fit.
    virtual bool QueryConfig(ServiceHandle service, uint32_t area_size, ServiceConfig& config) = 0;
    virtual void CloseManager(ManagerHandle manager) = 0;
    virtual void CloseService(ServiceHandle service) = 0;

    // The full path of the running program, however long, to register; false on failure.
    virtual bool ProgramPath(std::string& path) = 0;
    // The pause between two looks at a service that is on its way.
    virtual void Sleep(int ms) = 0;
};

// The manager in use: the real one unless a test has put another in its place.
ServiceManager& TheServiceManager();
// Puts `manager` in place of the one in use and returns that one; null restores the real one.
ServiceManager* UseServiceManager(ServiceManager* manager);

struct ManagerHandleTraits {
    using Handle = ManagerHandle;
    static Handle None() { return ManagerHandle::kNone; }
    static void Close(Handle handle) { TheServiceManager().CloseManager(handle); }
};
struct ServiceHandleTraits {
    using Handle = ServiceHandle;
    static Handle None() { return ServiceHandle::kNone; }
    static void Close(Handle handle) { TheServiceManager().CloseService(handle); }
};
using ScopedManager = ScopedHandle<ManagerHandleTraits>;
using ScopedService = ScopedHandle<ServiceHandleTraits>;

}  // namespace platform
