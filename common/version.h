// The version the tools name with --version: the project's, set by the build.
#pragma once

#include <cstdio>
#include <cstring>

namespace qav {

// True (and the version printed on the standard output as "PROGRAM (Qavlin Server) X.Y.Z")
// when the command line is `PROGRAM --version`.
inline bool PrintVersionIfAsked(int argc, char** argv, const char* program) {
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0) {
        return false;
    }
    std::printf("%s (Qavlin Server) %s\n", program, QAV_VERSION_TEXT);
    return true;
}

}  // namespace qav
