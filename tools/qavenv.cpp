// qavenv: gets, sets and deletes one machine-wide environment variable, the way the server
// reads them. On Linux this is how QAV_LIN_LICENSE and QAV_LIN_LOGFILE are set.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"
#include "config/machine_env.h"
#include "platform/machine_env.h"

namespace {

// On standard error with 2 for a wrong command line; on standard output with 0 when asked.
int Usage(const char* program, bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: %s get NAME\n"
                 "       %s set NAME VALUE\n"
                 "       %s delete NAME\n",
                 program, program, program);
    return asked ? 0 : 2;
}

// Why a variable could not be set, as far as can be told: a table that cannot be read is
// never written over, and otherwise the name or value, or the rights, are the cause.
std::string WhySetFailed(const std::string& name, const std::string& value) {
    std::string text;
    std::string trouble;
    GetMachineEnvVar(name, text, &trouble);
    if (!trouble.empty()) {
        return "the machine variable table " + platform::MachineEnvTableName() +
               " cannot be read: " + trouble + "; it is left as it is";
    }
    return name.empty() || value.empty() ? "an empty name or value"
                                         : "no right to change machine settings";
}

}  // namespace

int main(int argc, char** argv) {
    if (qav::PrintVersionIfAsked(argc, argv, "qavenv")) {
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        return Usage(argv[0], true);
    }
    if (argc < 3) {
        return Usage(argv[0]);
    }
    const std::string verb = argv[1];
    const std::string name = argv[2];
    if (verb == "get" && argc == 3) {
        std::string text;
        if (GetMachineEnvVar(name, text) != 0) {
            std::fprintf(stderr, "qavenv: machine variable %s is not set or cannot be read\n",
                         name.c_str());
            return 1;
        }
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (verb == "set" && argc == 4) {
        const std::string value = argv[3];
        if (value.size() > kLongestMachineEnvValue) {
            std::fprintf(stderr,
                         "qavenv: cannot set machine variable %s: the value is %zu bytes long, "
                         "and at most %zu can be read back\n",
                         name.c_str(), value.size(), kLongestMachineEnvValue);
            return 1;
        }
        if (SetMachineEnvVar(name, value) != 0) {
            std::fprintf(stderr, "qavenv: cannot set machine variable %s (%s)\n", name.c_str(),
                         WhySetFailed(name, value).c_str());
            return 1;
        }
        return 0;
    }
    if (verb == "delete" && argc == 3) {
        if (DeleteMachineEnvVar(name) != 0) {
            std::fprintf(stderr,
                         "qavenv: cannot delete machine variable %s (not set, or no right to "
                         "change machine settings)\n",
                         name.c_str());
            return 1;
        }
        return 0;
    }
    return Usage(argv[0]);
}
