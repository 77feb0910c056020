// The commands of qavusage that keep a usage history. Each returns the program's exit code.
#pragma once

#include <string>
#include <vector>

#include "usage/status.h"

// Overwrites the passwords of database addresses in the program's arguments once they were
// copied, so that process lists show none.
void HideSecrets(int argc, char** argv);

int RunCollectCommand(const std::vector<std::string>& args);

// The service of --service: "none" names none.
inline std::string ServiceArgument(const std::string& value) {
    return value == "none" ? std::string() : value;
}
int RunReportCommand(const std::vector<std::string>& args);
int RunServeCommand(const std::vector<std::string>& args);

// Exit codes of qavusage.
constexpr int kExitUsage = 1;  // the command line is wrong
constexpr int kExitInput = 2;  // the log, the model file or the database cannot be used
constexpr int kExitNewer = 3;  // the database was written by a newer version

// The exit code of a command that ended with `status`.
inline int ExitCode(const usage::Status& status) {
    switch (status.code) {
        case usage::Code::kOk:
            return 0;
        case usage::Code::kNewerHistory:
            return kExitNewer;
        case usage::Code::kRetry:
        case usage::Code::kFailed:
        case usage::Code::kNoInput:
        case usage::Code::kForeignLog:
        case usage::Code::kGaveUp:
        case usage::Code::kOlderHistory:
            break;
    }
    return kExitInput;
}
