// What the service host needs of the operating system: the service control manager, the
// service process's dispatcher and status reports, the event log, the console, a message box
// and a few process facts. On Windows these are the real facilities; on Linux small
// stand-ins of our own (docs/linux-standins.md). The service code reaches them only through
// Host(), so its tests can put a fake in their place.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Values as the Windows service control manager defines them.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceInteractiveProcess = 0x100;
constexpr uint32_t kServiceAcceptStop = 1;
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorNormal = 1;
constexpr uint32_t kScManagerAllAccess = 0xF003F;
constexpr uint32_t kServiceQueryConfig = 0x1;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// The seven fields of a service status record, in their order.
struct ServiceStatus {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

struct ServiceConfig {
    uint32_t type = 0;
    uint32_t start_type = 0;
    std::string binary_path;
    std::string display_name;
};

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    uint32_t access = 0;
    uint32_t type = 0;
    uint32_t start_type = 0;
    uint32_t error_control = 0;
    std::string binary_path;  // the command line the manager runs
};

using ScHandle = uintptr_t;  // 0 is no handle
using StatusHandle = uintptr_t;
using ServiceMainFunction = void (*)(uint32_t argc, char** argv);
using ControlHandlerFunction = void (*)(uint32_t control);

class ServiceHost {
  public:
    virtual ~ServiceHost() = default;

    // The control manager of the local machine, as an administrator's tool sees it.
    virtual ScHandle OpenManager(uint32_t access) = 0;
    virtual ScHandle OpenServiceHandle(ScHandle manager, const std::string& name,
                                       uint32_t access) = 0;
    virtual ScHandle CreateServiceEntry(ScHandle manager, const ServiceDefinition& definition) = 0;
    virtual bool DeleteService(ScHandle service) = 0;
    virtual bool ControlService(ScHandle service, uint32_t control, ServiceStatus& status) = 0;
    virtual bool StartServiceProcess(ScHandle service) = 0;
    // `status` is left as it was when the query fails.
    virtual bool QueryStatus(ScHandle service, ServiceStatus& status) = 0;
    // Reads the configuration into an area of `area_size` bytes; false when it does not fit.
    virtual bool QueryConfig(ScHandle service, uint32_t area_size, ServiceConfig& config) = 0;
    virtual void CloseHandle(ScHandle handle) = 0;

    // The service process: hands the calling thread to the dispatcher, which runs `main` on
    // a thread of its own and the control handler on the calling one. Returns when the
    // service has stopped; false at once when the process was not started by the manager.
    virtual bool RunDispatcher(const std::string& name, ServiceMainFunction main) = 0;
    virtual StatusHandle RegisterControlHandler(const std::string& name,
                                                ControlHandlerFunction handler) = 0;
    virtual bool SetStatus(StatusHandle handle, const ServiceStatus& status) = 0;

    // One information event (identifier 0, category 0) with one string. False when the
    // source cannot be opened.
    virtual bool ReportInfoEvent(const std::string& source, const std::string& text) = 0;
    // Makes `message_file` (a program holding the event message table) the message file of
    // the event source `source`, so that the event log shows its events' strings as they
    // are; and takes that registration away again. Linux needs neither: its event log holds
    // each event's text itself.
    virtual bool RegisterEventMessages(const std::string& source,
                                       const std::string& message_file) = 0;
    virtual bool RemoveEventMessages(const std::string& source) = 0;

    // Console output, written out at once.
    virtual void Print(const std::string& text) = 0;
    // A modal box with one OK button; returns when the user closed it.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;
    virtual void Sleep(int ms) = 0;
    // The full path of the running executable, however long; false on failure.
    virtual bool ModuleFileName(std::string& path) = 0;
    // The process-wide start-up of a service program: critical-error and open-file boxes off.
    virtual void InitServiceProcess() = 0;
};

// The host in use: the real one unless a test has put another in its place.
ServiceHost& Host();
// Puts `host` in place of the real one; null restores it.
void SetHost(ServiceHost* host);

}  // namespace platform
