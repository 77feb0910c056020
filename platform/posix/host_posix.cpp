/*
 * Reports the machine's host name and the effective user's account name, each as an empty string
 * when the system call fails.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/host.h"

namespace platform {

std::string ComputerName() {
    char name[1024];
    if (gethostname(name, sizeof name) != 0) {
        return "";
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to zero.
    name[sizeof name - 1] = '\0';
    return name;
}

std::string UserName() {
    // If the account entry needs more than this buffer, getpwuid_r fails and the name is empty. It
    // is also empty when no entry matches.
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "";
    }
    return found->pw_name;
}

}  // namespace platform
