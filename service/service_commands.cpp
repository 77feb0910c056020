#include "service/service_commands.h"

#include <string>

#include "common/text.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "service/service_runtime.h"

namespace {

using platform::ScopedManager;
using platform::ScopedService;
using platform::ServiceHandle;
using platform::ServiceStatus;

platform::ServiceManager& Manager() {
    return platform::TheServiceManager();
}

ScopedManager OpenManager() {
    return ScopedManager(Manager(), Manager().OpenManager(platform::kScManagerAllAccess));
}

ScopedService OpenService(const ScopedManager& manager, uint32_t access) {
    return ScopedService(Manager(),
                         Manager().OpenServiceHandle(manager.get(), g_szServiceName, access));
}

void Print(const std::string& text) {
    platform::TheConsole().Print(text);
}

// Every message is a finished text: no argument is formatted twice.
void Event(const std::string& message) {
    ReportServiceEvent("%s", message.c_str());
}

// Polls while the service stays in `pending`, printing a dot before each further wait.
bool QueryWhile(ServiceHandle service, uint32_t pending, int pause_ms, ServiceStatus& status) {
    bool read = Manager().QueryStatus(service, status);
    while (read && status.dwCurrentState == pending) {
        Print(".");
        Manager().Sleep(pause_ms);
        read = Manager().QueryStatus(service, status);
    }
    return read;
}

// Sends the stop control; when it is accepted, waits for the service to leave the
// stop-pending state and prints the outcome.
void StopAndWait(ServiceHandle service, const char* progress, int first_wait_ms) {
    ServiceStatus status;
    if (!Manager().ControlService(service, platform::kServiceControlStop, status)) {
        return;
    }
    Print(qav::Format(progress, g_szServiceName));
    Manager().Sleep(first_wait_ms);
    QueryWhile(service, platform::kServiceStopPending, 1000, status);
    Print(qav::Format(status.dwCurrentState == platform::kServiceStopped ? "\n%s stopped.\n"
                                                                         : "\n%s failed to stop.\n",
                      g_szServiceName));
}

// Opens the manager and the service with all access for the stop and start commands; on
// failure writes the command's event and leaves nothing open.
bool OpenBoth(ScopedManager& manager, ScopedService& service) {
    manager = OpenManager();
    if (!manager) {
        Event("OpenSCManager failed \n");
        return false;
    }
    service = OpenService(manager, platform::kServiceAllAccess);
    if (!service) {
        Event(qav::Format("OpenService failed - %s\n", g_szServiceName));
        manager.reset();
        return false;
    }
    return true;
}

const char* StateLine(uint32_t state) {
    switch (state) {
        case 1:
            return "SERVICE_STOPPED\n";
        case 2:
            return "SERVICE_START_PENDING\n";
        case 3:
            return "SERVICE_STOP_PENDING\n";
        case 4:
            return "SERVICE_RUNNING\n";
        case 5:
            return "SERVICE_CONTINUE_PENDING\n";
        case 6:
            return "SERVICE_PAUSE_PENDING\n";
        case 7:
            return "SERVICE_PAUSED\n";
        default:
            return "";
    }
}

const char* TypeLine(uint32_t type) {
    switch (type) {
        case 0x1:
            return "SERVICE_KERNEL_DRIVER\n";
        case 0x2:
            return "SERVICE_FILE_SYSTEM_DRIVER\n";
        case 0x10:
            return "SERVICE_WIN32_OWN_PROCESS\n";
        case 0x20:
            return "SERVICE_WIN32_SHARE_PROCESS\n";
        case 0x100:
            return "SERVICE_INTERACTIVE_PROCESS \n";
        default:
            return "";
    }
}

}  // namespace

bool IsServiceInstalled() {
    const ScopedManager manager = OpenManager();
    if (!manager) {
        return false;
    }
    return OpenService(manager, platform::kServiceQueryConfig).valid();
}

void CmdInstall() {
    if (IsServiceInstalled()) {
        return;
    }
    std::string path;
    if (!Manager().ProgramPath(path)) {
        Event(qav::Format("Unable to install %s-%s\n", g_szServiceName, g_szServiceName));
        return;
    }
    std::string message;
    {
        const ScopedManager manager = OpenManager();
        if (!manager) {
            Event(qav::Format("OpenSCManager failed - %s\n", g_szServiceName));
            return;
        }
        platform::ServiceDefinition definition;
        definition.name = g_szServiceName;
        definition.display_name = g_szServiceName;
        definition.access = platform::kServiceAllAccess;
        definition.type = platform::kServiceWin32OwnProcess;
        definition.start_type = platform::kServiceAutoStart;
        definition.error_control = platform::kServiceErrorNormal;
        // The manager reads an unquoted command line with a blank in it as a program name
        // and arguments, trying "C:\Program.exe" before "C:\Program Files\...": quoted, the
        // path can only mean this program.
        definition.binary_path =
            path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
        ScopedService service(Manager(), Manager().CreateServiceEntry(manager.get(), definition));
        if (service) {
            message = qav::Format("%s installed.\n", g_szServiceName);
            service.reset();
            // The program is its event source's message file, so the event log shows our
            // events' strings as they are. Events are written all the same without it.
            platform::TheEventLog().RegisterEventMessages(g_szServiceName, path);
        } else {
            message = qav::Format("Create Service failed - %s\n", g_szServiceName);
        }
    }  // the manager is closed before the event is written
    Event(message);
}

void CmdRemove() {
    if (!IsServiceInstalled()) {
        return;
    }
    const ScopedManager manager = OpenManager();
    if (!manager) {
        platform::TheConsole().ShowMessageBox("Couldn't open service manager", g_szServiceName);
        return;
    }
    ScopedService service = OpenService(manager, platform::kServiceAllAccess);
    if (!service) {
        Event(qav::Format("OpenService failed - %s\n", g_szServiceName));
        return;
    }
    StopAndWait(service.get(), "Stopping %s...", 2000);
    const bool deleted = Manager().DeleteService(service.get());
    service.reset();
    // The removal event itself is still shown through the message file: it goes only after,
    // and the manager is closed last.
    Event(deleted ? qav::Format("%s removed\n", g_szServiceName) : "DeleteService failed \n");
    if (deleted) {
        platform::TheEventLog().RemoveEventMessages(g_szServiceName);
    }
}

void CmdInfo() {
    const ScopedManager manager = OpenManager();
    if (!manager) {
        Print("OpenSCManager failed \n");
        return;
    }
    const ScopedService service = OpenService(manager, platform::kServiceAllAccess);
    if (!service) {
        Print(qav::Format("can't OpenService %s \n", g_szServiceName));
        return;
    }
    Print(qav::Format("OpenService %s \n", g_szServiceName));
    ServiceStatus status;
    if (!Manager().QueryStatus(service.get(), status)) {
        Print("q no\n");
        return;
    }
    Print(StateLine(status.dwCurrentState));
    Print(TypeLine(status.dwServiceType));
    platform::ServiceConfig config;
    if (Manager().QueryConfig(service.get(), 500, config)) {
        Print(qav::Format("Server dsiplay name=%s\n", config.display_name.c_str()));
        Print(qav::Format("File path=%s\n", config.binary_path.c_str()));
    } else {
        Print("can't read the service configuration\n");
    }
}

void CmdStop() {
    {
        ScopedManager manager;
        ScopedService service;
        if (!OpenBoth(manager, service)) {
            return;
        }
        StopAndWait(service.get(), "Stopping %s.", 1000);
    }  // both closed, the service first, before the event
    Event("");
}

void CmdStart() {
    if (!IsServiceInstalled()) {
        CmdInstall();
    }
    bool running = false;
    {
        ScopedManager manager;
        ScopedService service;
        if (!OpenBoth(manager, service)) {
            return;
        }
        ServiceStatus status;
        bool read;
        if (Manager().StartServiceProcess(service.get())) {
            Print(qav::Format("Starting %s...", g_szServiceName));
            Manager().Sleep(3000);
            read = QueryWhile(service.get(), platform::kServiceStartPending, 500, status);
        } else {
            read = Manager().QueryStatus(service.get(), status);
        }
        running = read && status.dwCurrentState == platform::kServiceRunning;
    }  // both closed, the service first, before the event
    Event(qav::Format(running ? "\n%s running.\n" : "\n%s failed to run.\n", g_szServiceName));
}
