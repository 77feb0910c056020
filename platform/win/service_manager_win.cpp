// The Windows service control manager, as the management commands see it.
#include <windows.h>

#include <vector>

#include "common/immortal.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

// Handles cross the ServiceManager interface as integer types; each pair of casts round-trips an
// SC_HANDLE through uintptr_t, so a handle from AsManager or AsService turns back into the same
// pointer here, and a null SC_HANDLE becomes 0.
SC_HANDLE Sc(ManagerHandle handle) {
    return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(handle));
}
SC_HANDLE Sc(ServiceHandle handle) {
    return reinterpret_cast<SC_HANDLE>(static_cast<uintptr_t>(handle));
}
ManagerHandle AsManager(SC_HANDLE handle) {
    return static_cast<ManagerHandle>(reinterpret_cast<uintptr_t>(handle));
}
ServiceHandle AsService(SC_HANDLE handle) {
    return static_cast<ServiceHandle>(reinterpret_cast<uintptr_t>(handle));
}

// Copies field by field, so ServiceStatus need not share SERVICE_STATUS's layout.
void FromWindows(const SERVICE_STATUS& in, ServiceStatus& out) {
    out.dwServiceType = in.dwServiceType;
    out.dwCurrentState = in.dwCurrentState;
    out.dwControlsAccepted = in.dwControlsAccepted;
    out.dwWin32ExitCode = in.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = in.dwServiceSpecificExitCode;
    out.dwCheckPoint = in.dwCheckPoint;
    out.dwWaitHint = in.dwWaitHint;
}

class WindowsServiceManager : public ServiceManager {
  public:
    ManagerHandle OpenManager(uint32_t access) override {
        return AsManager(OpenSCManagerA(nullptr, nullptr, access));
    }
    ServiceHandle OpenServiceHandle(ManagerHandle manager, const std::string& name,
                                    uint32_t access) override {
        return AsService(OpenServiceA(Sc(manager), name.c_str(), access));
    }
    ServiceHandle CreateServiceEntry(ManagerHandle manager, const ServiceDefinition& d) override {
        // Only what ServiceDefinition carries is passed; load-order group, tag, dependencies,
        // account name and password are all null.
        return AsService(CreateServiceA(
            Sc(manager), d.name.c_str(), d.display_name.c_str(), d.access, d.type, d.start_type,
            d.error_control, d.binary_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    bool DeleteService(ServiceHandle service) override { return ::DeleteService(Sc(service)) != 0; }
    bool ControlService(ServiceHandle service, uint32_t control, ServiceStatus& status) override {
        // raw starts zeroed and is copied into status whether or not the call succeeded, so a
        // failed control still overwrites the caller's status.
        SERVICE_STATUS raw{};
        const bool ok = ::ControlService(Sc(service), control, &raw) != 0;
        FromWindows(raw, status);
        return ok;
    }
    bool StartServiceProcess(ServiceHandle service) override {
        return StartServiceA(Sc(service), 0, nullptr) != 0;
    }
    bool QueryStatus(ServiceHandle service, ServiceStatus& status) override {
        SERVICE_STATUS raw{};
        if (QueryServiceStatus(Sc(service), &raw) == 0) {
            return false;  // the caller's last status stays as it was
        }
        FromWindows(raw, status);
        return true;
    }
    bool QueryConfig(ServiceHandle service, uint32_t area_size, ServiceConfig& config) override {
        // The caller picks the buffer size; a buffer too small makes the call fail and this return
        // false, and the size the call reports in needed is not passed back.
        std::vector<unsigned char> area(area_size);
        auto* raw = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(area.data());
        DWORD needed = 0;
        if (!QueryServiceConfigA(Sc(service), raw, area_size, &needed)) {
            return false;
        }
        config.type = raw->dwServiceType;
        config.start_type = raw->dwStartType;
        // The path and display name point into area, so they are copied out before it is freed; a
        // null pointer becomes an empty string.
        config.binary_path = raw->lpBinaryPathName != nullptr ? raw->lpBinaryPathName : "";
        config.display_name = raw->lpDisplayName != nullptr ? raw->lpDisplayName : "";
        return true;
    }
    void CloseManager(ManagerHandle manager) override { CloseServiceHandle(Sc(manager)); }
    void CloseService(ServiceHandle service) override { CloseServiceHandle(Sc(service)); }

    bool ProgramPath(std::string& path) override {
        // A path may be longer than MAX_PATH; the call tells so only by filling the buffer.
        for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
            // Sizes tried are 260, 520 and so on up to 16640; the next doubling passes 32768 and
            // ends the loop, so a path that still fills a 16640-byte buffer gives false.
            std::vector<char> buffer(size);
            const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), size);
            if (length == 0) {
                return false;
            }
            // A length equal to size means the path was cut short, so the next, doubled buffer is
            // tried.
            if (length < size) {
                path.assign(buffer.data(), length);
                return true;
            }
        }
        return false;
    }
    void Sleep(int ms) override { ::Sleep(static_cast<DWORD>(ms)); }
};

}  // namespace

ServiceManager& RealServiceManager() {
    // A function-local static: built on the first call, and every caller gets the same object.
    static qav::Immortal<WindowsServiceManager> manager;
    return *manager;
}

}  // namespace platform
