// The Windows service process: the real dispatcher, control handler and status reports.
#include <windows.h>

#include <atomic>
#include <vector>

#include "common/immortal.h"
#include "platform/service_process.h"

namespace platform {
namespace {

// The dispatcher calls WINAPI functions; these trampolines carry the calls on to ours. A
// service process hosts one service, so one of each is enough. Set before the dispatcher or
// the handler can call them, and read on the threads the system runs them on.
std::atomic<ServiceMainFunction> g_main{nullptr};
std::atomic<ControlHandlerFunction> g_handler{nullptr};

void WINAPI MainTrampoline(DWORD argc, LPSTR* argv) {
    g_main.load()(argc, argv);
}

void WINAPI HandlerTrampoline(DWORD control) {
    g_handler.load()(control);
}

class WindowsServiceProcess : public ServiceProcess {
  public:
    bool RunDispatcher(const std::string& name, ServiceMainFunction main) override {
        g_main = main;
        std::vector<char> service_name(name.begin(), name.end());
        service_name.push_back('\0');
        SERVICE_TABLE_ENTRYA table[] = {{service_name.data(), MainTrampoline}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherA(table) != 0;
    }
    StatusHandle RegisterControlHandler(const std::string& name,
                                        ControlHandlerFunction handler) override {
        g_handler = handler;
        return reinterpret_cast<StatusHandle>(
            RegisterServiceCtrlHandlerA(name.c_str(), HandlerTrampoline));
    }
    bool SetStatus(StatusHandle handle, const ServiceStatus& s) override {
        SERVICE_STATUS raw{s.dwServiceType,
                           s.dwCurrentState,
                           s.dwControlsAccepted,
                           s.dwWin32ExitCode,
                           s.dwServiceSpecificExitCode,
                           s.dwCheckPoint,
                           s.dwWaitHint};
        return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &raw) != 0;
    }
    void InitServiceProcess() override {
        // What the application framework's start-up leaves visible: no critical-error boxes
        // and no open-file boxes, with the process's other error-mode flags kept.
        const UINT previous = SetErrorMode(0);
        SetErrorMode(previous | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        GetModuleHandleA(nullptr);
        GetCommandLineA();
    }
};

}  // namespace

ServiceProcess& RealServiceProcess() {
    static qav::Immortal<WindowsServiceProcess> process;
    return *process;
}

}  // namespace platform
