// The Windows build has no usage history: SQLite and PostgreSQL's client library are not
// part of it. The history is kept by a collector on Linux (docs/usage.md).
#include <cstdio>

#include "tools/usage_commands.h"

namespace {

int NotHere(const char* command) {
    std::fprintf(stderr,
                 "qavusage %s: this build keeps no usage history; run the collector and the "
                 "reports with the Linux build (see docs/usage.md)\n",
                 command);
    return kExitUsage;
}

}  // namespace

void HideSecrets(int, char**) {
    // No database address is taken here.
}

int RunCollectCommand(const std::vector<std::string>&) {
    return NotHere("collect");
}
int RunReportCommand(const std::vector<std::string>&) {
    return NotHere("report");
}
