#include "platform/standin_root_posix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string StandinRoot() {
    const char* moved = std::getenv("QAVLIN_ROOT");
    return moved != nullptr && *moved != '\0' ? moved : "/var/lib/qavlin";
}

bool EnsureStandinRoot() {
    const std::string root = StandinRoot();
    // One level is enough for the default; a moved root's parent is the mover's business.
    return mkdir(root.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace platform
