#include "platform/posix/standin_root_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string StandinRoot() {
    const char* moved = std::getenv("QAVLIN_ROOT");
    if (moved == nullptr || *moved == '\0') {
        return kDefaultStandinRoot;
    }
    const std::string root = moved;
    if (root[0] == '/') {
        return root;
    }
    // A relative root would mean another folder to a service, which runs from "/": it is
    // taken from the folder of the process that names it, and handed on absolute.
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) {
        return "";
    }
    return std::string(here) + "/" + root;
}

bool EnsureStandinRoot() {
    const std::string root = StandinRoot();
    // One level is enough for the default; a moved root's parent is the mover's business.
    return !root.empty() && (mkdir(root.c_str(), 0755) == 0 || errno == EEXIST);
}

}  // namespace platform
