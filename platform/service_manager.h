// The service control manager as the management commands see it: open it and a service,
// create, delete, control, start and query services. On Windows the real manager; on Linux a
// stand-in of our own (docs/linux-standins.md). Reached only through TheServiceManager(), so
// tests can put a fake in its place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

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

// The owner of a handle of a manager: it closes the handle through the manager that opened
// it, even when a test has put another manager in place meanwhile. Moved, never copied.
template <typename Handle, void (ServiceManager::*CloseHandle)(Handle)>
class ManagerHandleOwner {
  public:
    ManagerHandleOwner() = default;
    ManagerHandleOwner(ServiceManager& manager, Handle handle)
        : manager_(&manager), handle_(handle) {}
    ~ManagerHandleOwner() { reset(); }

    ManagerHandleOwner(const ManagerHandleOwner&) = delete;
    ManagerHandleOwner& operator=(const ManagerHandleOwner&) = delete;
    ManagerHandleOwner(ManagerHandleOwner&& other) noexcept
        : manager_(other.manager_), handle_(std::exchange(other.handle_, Handle::kNone)) {}
    ManagerHandleOwner& operator=(ManagerHandleOwner&& other) noexcept {
        if (this != &other) {
            reset();
            manager_ = other.manager_;
            handle_ = std::exchange(other.handle_, Handle::kNone);
        }
        return *this;
    }

    Handle get() const { return handle_; }
    bool valid() const { return handle_ != Handle::kNone; }
    explicit operator bool() const { return valid(); }
    void reset() {
        if (valid()) {
            (manager_->*CloseHandle)(handle_);
        }
        handle_ = Handle::kNone;
    }

  private:
    ServiceManager* manager_ = nullptr;
    Handle handle_ = Handle::kNone;
};
using ScopedManager = ManagerHandleOwner<ManagerHandle, &ServiceManager::CloseManager>;
using ScopedService = ManagerHandleOwner<ServiceHandle, &ServiceManager::CloseService>;

}  // namespace platform
