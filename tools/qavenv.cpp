// qavenv: gets, sets and deletes one machine-wide environment variable, the way the server
// reads them. On Linux this is how QAV_LIN_LICENSE and QAV_LIN_LOGFILE are set.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/machine_env.h"

namespace {

int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s get NAME\n"
                 "       %s set NAME VALUE\n"
                 "       %s delete NAME\n",
                 program, program, program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
            std::fprintf(stderr,
                         "qavenv: cannot set machine variable %s (empty name or value, or no "
                         "right to change machine settings)\n",
                         name.c_str());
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
