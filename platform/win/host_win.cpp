/*
 * Gives the names of this computer and of the user running the process, each empty when the system
 * cannot give it.
 */
#include <windows.h>

#include "platform/host.h"

namespace platform {

std::string ComputerName() {
    char name[1024];
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::string UserName() {
    char name[1024];
    DWORD size = sizeof name;
    return GetUserNameA(name, &size) ? std::string(name) : std::string();
}

}  // namespace platform
