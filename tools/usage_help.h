// What `qavusage --help` and each command's --help print.
#pragma once

#include <string>

// The four commands in brief.
extern const char kUsageOverview[];

// The help of one command (its options, what its figures mean, its exit codes); nullptr for a
// name that is not a command.
const char* CommandHelp(const std::string& command);
