#include "service/service_commands.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/service_host.h"
#include "service/service_runtime.h"

namespace {

using platform::Host;
using platform::ScHandle;
using platform::ServiceStatus;

std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

std::string Format(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

void Print(const std::string& text) {
    Host().Print(text);
}

// Every message is a finished text: no argument is formatted twice.
void Event(const std::string& message) {
    ReportServiceEvent("%s", message.c_str());
}

// Polls while the service stays in `pending`, printing a dot before each further wait.
bool QueryWhile(ScHandle service, uint32_t pending, int pause_ms, ServiceStatus& status) {
    bool read = Host().QueryStatus(service, status);
    while (read && status.dwCurrentState == pending) {
        Print(".");
        Host().Sleep(pause_ms);
        read = Host().QueryStatus(service, status);
    }
    return read;
}

// Sends the stop control; when it is accepted, waits for the service to leave the
// stop-pending state and prints the outcome.
void StopAndWait(ScHandle service, const char* progress, int first_wait_ms) {
    ServiceStatus status;
    if (!Host().ControlService(service, platform::kServiceControlStop, status)) {
        return;
    }
    Print(Format(progress, g_szServiceName));
    Host().Sleep(first_wait_ms);
    QueryWhile(service, platform::kServiceStopPending, 1000, status);
    Print(Format(status.dwCurrentState == platform::kServiceStopped ? "\n%s stopped.\n"
                                                                    : "\n%s failed to stop.\n",
                 g_szServiceName));
}

// Opens the manager and the service with all access for the stop and start commands; on
// failure writes the command's event and leaves nothing open.
bool OpenBoth(ScHandle& manager, ScHandle& service) {
    manager = Host().OpenManager(platform::kScManagerAllAccess);
    if (manager == 0) {
        Event("OpenSCManager failed \n");
        return false;
    }
    service = Host().OpenServiceHandle(manager, g_szServiceName, platform::kServiceAllAccess);
    if (service == 0) {
        Event(Format("OpenService failed - %s\n", g_szServiceName));
        Host().CloseHandle(manager);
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
    const ScHandle manager = Host().OpenManager(platform::kScManagerAllAccess);
    if (manager == 0) {
        return false;
    }
    const ScHandle service =
        Host().OpenServiceHandle(manager, g_szServiceName, platform::kServiceQueryConfig);
    if (service != 0) {
        Host().CloseHandle(service);
    }
    Host().CloseHandle(manager);
    return service != 0;
}

void CmdInstall() {
    if (IsServiceInstalled()) {
        return;
    }
    std::string path;
    if (!Host().ModuleFileName(path)) {
        Event(Format("Unable to install %s-%s\n", g_szServiceName, g_szServiceName));
        return;
    }
    const ScHandle manager = Host().OpenManager(platform::kScManagerAllAccess);
    if (manager == 0) {
        Event(Format("OpenSCManager failed - %s\n", g_szServiceName));
        return;
    }
    platform::ServiceDefinition definition;
    definition.name = g_szServiceName;
    definition.display_name = g_szServiceName;
    definition.access = platform::kServiceAllAccess;
    definition.type = platform::kServiceWin32OwnProcess;
    definition.start_type = platform::kServiceAutoStart;
    definition.error_control = platform::kServiceErrorNormal;
    // The manager reads an unquoted command line with a blank in it as a program name and
    // arguments, trying "C:\Program.exe" before "C:\Program Files\...": quoted, the path
    // can only mean this program.
    definition.binary_path =
        path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
    const ScHandle service = Host().CreateServiceEntry(manager, definition);
    std::string message;
    if (service != 0) {
        message = Format("%s installed.\n", g_szServiceName);
        Host().CloseHandle(service);
        // The program is its event source's message file, so the event log shows our
        // events' strings as they are. Events are written all the same without it.
        Host().RegisterEventMessages(g_szServiceName, path);
    } else {
        message = Format("Create Service failed - %s\n", g_szServiceName);
    }
    Host().CloseHandle(manager);
    Event(message);
}

void CmdRemove() {
    if (!IsServiceInstalled()) {
        return;
    }
    const ScHandle manager = Host().OpenManager(platform::kScManagerAllAccess);
    if (manager == 0) {
        Host().ShowMessageBox("Couldn't open service manager", g_szServiceName);
        return;
    }
    const ScHandle service =
        Host().OpenServiceHandle(manager, g_szServiceName, platform::kServiceAllAccess);
    if (service == 0) {
        Event(Format("OpenService failed - %s\n", g_szServiceName));
        Host().CloseHandle(manager);
        return;
    }
    StopAndWait(service, "Stopping %s...", 2000);
    const bool deleted = Host().DeleteService(service);
    Host().CloseHandle(service);
    // The removal event itself is still shown through the message file: it goes only after.
    Event(deleted ? Format("%s removed\n", g_szServiceName) : "DeleteService failed \n");
    if (deleted) {
        Host().RemoveEventMessages(g_szServiceName);
    }
    Host().CloseHandle(manager);
}

void CmdInfo() {
    const ScHandle manager = Host().OpenManager(platform::kScManagerAllAccess);
    if (manager == 0) {
        Print("OpenSCManager failed \n");
        return;
    }
    const ScHandle service =
        Host().OpenServiceHandle(manager, g_szServiceName, platform::kServiceAllAccess);
    if (service == 0) {
        Print(Format("can't OpenService %s \n", g_szServiceName));
        Host().CloseHandle(manager);
        return;
    }
    Print(Format("OpenService %s \n", g_szServiceName));
    ServiceStatus status;
    if (!Host().QueryStatus(service, status)) {
        Print("q no\n");
    } else {
        Print(StateLine(status.dwCurrentState));
        Print(TypeLine(status.dwServiceType));
        platform::ServiceConfig config;
        if (Host().QueryConfig(service, 500, config)) {
            Print(Format("Server dsiplay name=%s\n", config.display_name.c_str()));
            Print(Format("File path=%s\n", config.binary_path.c_str()));
        } else {
            Print("can't read the service configuration\n");
        }
    }
    Host().CloseHandle(service);
    Host().CloseHandle(manager);
}

void CmdStop() {
    ScHandle manager = 0;
    ScHandle service = 0;
    if (!OpenBoth(manager, service)) {
        return;
    }
    StopAndWait(service, "Stopping %s.", 1000);
    Host().CloseHandle(service);
    Host().CloseHandle(manager);
    Event("");
}

void CmdStart() {
    if (!IsServiceInstalled()) {
        CmdInstall();
    }
    ScHandle manager = 0;
    ScHandle service = 0;
    if (!OpenBoth(manager, service)) {
        return;
    }
    ServiceStatus status;
    bool read;
    if (Host().StartServiceProcess(service)) {
        Print(Format("Starting %s...", g_szServiceName));
        Host().Sleep(3000);
        read = QueryWhile(service, platform::kServiceStartPending, 500, status);
    } else {
        read = Host().QueryStatus(service, status);
    }
    const bool running = read && status.dwCurrentState == platform::kServiceRunning;
    Host().CloseHandle(service);
    Host().CloseHandle(manager);
    Event(Format(running ? "\n%s running.\n" : "\n%s failed to run.\n", g_szServiceName));
}
