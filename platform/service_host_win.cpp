/*
 * Implements the service host with the real Windows facilities: the service control manager, the
 * service dispatcher and status calls, the event log and its registry entry, and a few process
 * calls. Handles cross the interface as integers and are cast back to SC_HANDLE on each call, and
 * status records are copied field by field between the two layouts. The dispatcher can only call
 * plain WINAPI functions, so RunDispatcher and RegisterControlHandler store the caller's functions
 * in globals that two trampolines forward to; each global is set before Windows can call its
 * trampoline. The one host is made on first use and never destroyed.
 */
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/service_host.h"

namespace platform {
namespace {

// These convert between integer and handle; a null handle becomes 0, which is the interface's
// no-handle value.
SC_HANDLE Sc(ScHandle handle) {
    return reinterpret_cast<SC_HANDLE>(handle);
}
ScHandle Wrap(SC_HANDLE handle) {
    return reinterpret_cast<ScHandle>(handle);
}

void FromWindows(const SERVICE_STATUS& in, ServiceStatus& out) {
    out.dwServiceType = in.dwServiceType;
    out.dwCurrentState = in.dwCurrentState;
    out.dwControlsAccepted = in.dwControlsAccepted;
    out.dwWin32ExitCode = in.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = in.dwServiceSpecificExitCode;
    out.dwCheckPoint = in.dwCheckPoint;
    out.dwWaitHint = in.dwWaitHint;
}

// The dispatcher calls WINAPI functions; these trampolines carry the calls on to ours. A
// service process hosts one service, so one of each is enough.
ServiceMainFunction g_main = nullptr;
ControlHandlerFunction g_handler = nullptr;

// The registry key under HKEY_LOCAL_MACHINE that names an Application log event source;
// registering and removing the message file both use it.
std::string EventSourceKey(const std::string& source) {
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
}

// Windows passes DWORD and LPSTR*, which become the uint32_t and char** that ServiceMainFunction
// takes.
void WINAPI MainTrampoline(DWORD argc, LPSTR* argv) {
    g_main(argc, argv);
}

void WINAPI HandlerTrampoline(DWORD control) {
    g_handler(control);
}

class WindowsHost : public ServiceHost {
  public:
    ScHandle OpenManager(uint32_t access) override {
        return Wrap(OpenSCManagerA(nullptr, nullptr, access));
    }
    ScHandle OpenServiceHandle(ScHandle manager, const std::string& name,
                               uint32_t access) override {
        return Wrap(OpenServiceA(Sc(manager), name.c_str(), access));
    }
    ScHandle CreateServiceEntry(ScHandle manager, const ServiceDefinition& d) override {
        return Wrap(CreateServiceA(Sc(manager), d.name.c_str(), d.display_name.c_str(), d.access,
                                   d.type, d.start_type, d.error_control, d.binary_path.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    bool DeleteService(ScHandle service) override { return ::DeleteService(Sc(service)) != 0; }
    bool ControlService(ScHandle service, uint32_t control, ServiceStatus& status) override {
        SERVICE_STATUS raw{};
        // The status is copied out whether or not the control succeeded; raw starts zeroed, so any
        // field the call leaves untouched reads 0.
        const bool ok = ::ControlService(Sc(service), control, &raw) != 0;
        FromWindows(raw, status);
        return ok;
    }
    bool StartServiceProcess(ScHandle service) override {
        return StartServiceA(Sc(service), 0, nullptr) != 0;
    }
    bool QueryStatus(ScHandle service, ServiceStatus& status) override {
        SERVICE_STATUS raw{};
        if (QueryServiceStatus(Sc(service), &raw) == 0) {
            return false;  // the caller's last status stays as it was
        }
        FromWindows(raw, status);
        return true;
    }
    bool QueryConfig(ScHandle service, uint32_t area_size, ServiceConfig& config) override {
        // The strings in the record point into this area, so they are copied into config before
        // the area is freed. The size Windows reports as needed is not used, and an area that is
        // too small simply fails.
        std::vector<unsigned char> area(area_size);
        auto* raw = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(area.data());
        DWORD needed = 0;
        if (!QueryServiceConfigA(Sc(service), raw, area_size, &needed)) {
            return false;
        }
        config.type = raw->dwServiceType;
        config.start_type = raw->dwStartType;
        config.binary_path = raw->lpBinaryPathName != nullptr ? raw->lpBinaryPathName : "";
        config.display_name = raw->lpDisplayName != nullptr ? raw->lpDisplayName : "";
        return true;
    }
    void CloseHandle(ScHandle handle) override { CloseServiceHandle(Sc(handle)); }

    bool RunDispatcher(const std::string& name, ServiceMainFunction main) override {
        g_main = main;
        // The table wants a writable name, so the name is copied into a terminated buffer, and the
        // all-null entry ends the table. The call blocks until the service stops.
        std::vector<char> service_name(name.begin(), name.end());
        service_name.push_back('\0');
        SERVICE_TABLE_ENTRYA table[] = {{service_name.data(), MainTrampoline}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherA(table) != 0;
    }
    StatusHandle RegisterControlHandler(const std::string& name,
                                        ControlHandlerFunction handler) override {
        // Set before registering, so that a control arriving right after registration reaches the
        // handler.
        g_handler = handler;
        return reinterpret_cast<StatusHandle>(
            RegisterServiceCtrlHandlerA(name.c_str(), HandlerTrampoline));
    }
    bool SetStatus(StatusHandle handle, const ServiceStatus& s) override {
        // Aggregate order follows SERVICE_STATUS, which has the same seven fields in the same
        // order as ServiceStatus.
        SERVICE_STATUS raw{s.dwServiceType,
                           s.dwCurrentState,
                           s.dwControlsAccepted,
                           s.dwWin32ExitCode,
                           s.dwServiceSpecificExitCode,
                           s.dwCheckPoint,
                           s.dwWaitHint};
        return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &raw) != 0;
    }

    bool ReportInfoEvent(const std::string& source, const std::string& text) override {
        HANDLE log = RegisterEventSourceA(nullptr, source.c_str());
        if (log == nullptr) {
            return false;
        }
        // One insertion string, with no user and no raw data; the source is registered and
        // deregistered again for each event.
        const char* strings[] = {text.c_str()};
        ReportEventA(log, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(log);
        return true;
    }

    bool RegisterEventMessages(const std::string& source,
                               const std::string& message_file) override {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        // The event types the source may report: error, warning and information.
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        // The length counts the terminating NUL, as registry strings need, and REG_EXPAND_SZ lets
        // the stored path hold %-variables that readers expand.
        const bool ok =
            RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE*>(message_file.c_str()),
                           static_cast<DWORD>(message_file.size() + 1)) == ERROR_SUCCESS &&
            RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&types), sizeof types) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    bool RemoveEventMessages(const std::string& source) override {
        return RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventSourceKey(source).c_str()) == ERROR_SUCCESS;
    }

    void Print(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void ShowMessageBox(const std::string& text, const std::string& caption) override {
        MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
    }
    void Sleep(int ms) override { ::Sleep(static_cast<DWORD>(ms)); }
    bool ModuleFileName(std::string& path) override {
        // A path may be longer than MAX_PATH; the call tells so only by filling the buffer.
        for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
            std::vector<char> buffer(size);
            const DWORD length = GetModuleFileNameA(nullptr, buffer.data(), size);
            if (length == 0) {
                return false;
            }
            // The sizes tried are 260, 520 and so on up to 16640; the next one, 33280, is past the
            // limit, so the loop ends and the call returns false. A length equal to the size means
            // the path was cut off, so the next size is tried.
            if (length < size) {
                path.assign(buffer.data(), length);
                return true;
            }
        }
        return false;
    }
    void InitServiceProcess() override {
        // What the application framework's start-up leaves visible: no critical-error boxes
        // and no open-file boxes, with the process's other error-mode flags kept.
        const UINT previous = SetErrorMode(0);
        // SetErrorMode(0) returns the mode in force, which is then put back with the two flags
        // added.
        SetErrorMode(previous | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        GetModuleHandleA(nullptr);
        GetCommandLineA();
    }
};

}  // namespace

ServiceHost& RealHost() {
    static WindowsHost* const host = new WindowsHost();  // never destroyed: threads outlive main
    return *host;
}

}  // namespace platform
