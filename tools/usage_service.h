// qavusage run by the service manager: `qavusage --run-as-service NAME serve|collect ...`
// is the command line a service of the usage tool is installed with.
#pragma once

#include <string>
#include <vector>

// Runs `command` with `args` as the service `name`: reports it running, stops it when the
// manager asks, and reports it stopped with the command's exit code. Its lines go to the
// event log under the source `name`. Returns the command's exit code; kExitUsage when the
// process was not started by the service manager, or the command is neither serve nor
// collect.
int RunAsService(const std::string& name, const std::string& command,
                 const std::vector<std::string>& args);
