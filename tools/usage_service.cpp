#include "tools/usage_service.h"

#include <cstdio>
#include <mutex>

#include "platform/service_process.h"
#include "tools/usage_command_line.h"
#include "tools/usage_commands.h"

namespace {

// The service manager runs one service in this process, on a thread of its own; what it
// runs is set before the dispatcher starts and read on that thread.
struct Run {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    int exit_code = kExitUsage;
    platform::StatusHandle handle = 0;
    std::mutex status_lock;  // the handler and the service thread both report
};
Run* g_run = nullptr;

// The service-specific exit code is shown by the manager as the service's own.
constexpr uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_EXIT_CODE

void Report(uint32_t state, int exit_code) {
    platform::ServiceStatus status;
    status.dwServiceType = platform::kServiceWin32OwnProcess;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == platform::kServiceRunning ? platform::kServiceAcceptStop : 0;
    status.dwWin32ExitCode = exit_code == 0 ? 0 : kServiceSpecificError;
    status.dwServiceSpecificExitCode = static_cast<uint32_t>(exit_code);
    status.dwWaitHint = state == platform::kServiceStopPending ? 15000 : 0;
    std::lock_guard<std::mutex> lock(g_run->status_lock);
    platform::TheServiceProcess().SetStatus(g_run->handle, status);
}

void Control(uint32_t control) {
    if (control == platform::kServiceControlStop) {
        AskToStop();  // serve and collect look at it between their steps
        Report(platform::kServiceStopPending, 0);
    }
}

void ServiceMain(uint32_t, char**) {
    g_run->handle = platform::TheServiceProcess().RegisterControlHandler(g_run->name, Control);
    if (g_run->handle == 0) {
        return;
    }
    platform::TheServiceProcess().InitServiceProcess();
    Report(platform::kServiceRunning, 0);
    g_run->exit_code =
        g_run->command == "serve" ? RunServeCommand(g_run->args) : RunCollectCommand(g_run->args);
    Report(platform::kServiceStopped, g_run->exit_code);
}

}  // namespace

int RunAsService(const std::string& name, const std::string& command,
                 const std::vector<std::string>& args) {
    if (command != "serve" && command != "collect") {
        std::fprintf(stderr, "qavusage: a service runs serve or collect, not %s\n",
                     command.c_str());
        return kExitUsage;
    }
    SayToEventLog(name);
    static Run run;
    run.name = name;
    run.command = command;
    run.args = args;
    g_run = &run;
    if (!platform::TheServiceProcess().RunDispatcher(name, ServiceMain)) {
        std::fprintf(stderr,
                     "qavusage: --run-as-service is the command line of a service; the service "
                     "manager starts it (sc start %s)\n",
                     name.c_str());
        return kExitUsage;
    }
    return run.exit_code;
}
