#include "service/entry.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/text.h"
#include "platform/console.h"
#include "platform/service_process.h"
#include "service/service_commands.h"
#include "service/service_runtime.h"

namespace {

void PrintWithName(const char* format, const char* name) {
    platform::TheConsole().Print(qav::Format(format, name));
}

void PrintDispatcherBlock() {
    PrintWithName("%s - install to install the service \n", g_szServiceName);
    PrintWithName("%s - remove to remove the service \n", g_szServiceName);
    PrintWithName("%s - debug to debug the service \n", g_szServiceName);
    platform::TheConsole().Print("\n StartServiceCtrlDispatcher being called.\n");
    platform::TheConsole().Print("This may take several seconds.Please wait.\n");
}

void PrintOptionUsage(const char* program) {
    PrintWithName("%s -install  to install the service\n", program);
    PrintWithName("%s -remove   to remove the service\n", program);
    PrintWithName("%s -info <server name/all>    to view server info\n", program);
    PrintWithName("%s -contrl [server name] [stop|start] contrl server\n", program);
    // "Here the server name is the name in the registry", in code page 936, byte for byte.
    platform::TheConsole().Print(
        "     \xD5\xE2\xC0\xEF\xB5\xC4server name "
        "\xD7\xA2\xB2\xE1\xB1\xED\xD6\xD0\xB5\xC4\xC3\xFB\xB3\xC6 \n");
}

struct CommandWord {
    const char* word;
    void (*command)();
};

const CommandWord kCommands[] = {
    {"-install", CmdInstall}, {"-remove", CmdRemove}, {"-info", CmdInfo},
    {"-stop", CmdStop},       {"-start", CmdStart},
};

}  // namespace

int QavlinMain(int argc, char** argv) {
    FillServiceName();
    std::string closing;
    bool served_nothing = false;
    if (argc < 2) {
        PrintDispatcherBlock();
        const bool dispatched =
            platform::TheServiceProcess().RunDispatcher(g_szServiceName, ServiceMain);
        served_nothing = WaitForServiceMainEnd();
        closing =
            dispatched ? "StartServiceCtrlDispatcher OK." : "StartServiceCtrlDispatcher failed.";
    } else {
        const CommandWord* chosen = nullptr;
        for (const CommandWord& c : kCommands) {
            if (std::strcmp(argv[1], c.word) == 0) {
                chosen = &c;
                break;
            }
        }
        if (chosen != nullptr) {
            chosen->command();
        } else {
            PrintOptionUsage(argv[0]);
        }
    }
    ReportServiceEvent("%s", closing.c_str());
    // A service that ended by itself could not serve (no model file, no port, a policy or pool
    // it cannot use): a failure to whoever watches the process, so that systemd says failed
    // and starts it again (Restart=on-failure), never a clean stop.
    return served_nothing ? kServedNothing : 0;
}
