/*
 * Sets up the POSIX test state: a fresh folder under /tmp, QAVLIN_ROOT pointing at its "root",
 * "\n" line ends, and the open-file limit raised.
 */
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace qavtest {
namespace {
std::string g_scratch;
}

void UsePrivateMachineState() {
    // mkdtemp replaces the XXXXXX in this array in place, so the array must be writable. With no
    // folder no test can run, hence the abort.
    char pattern[] = "/tmp/qavtest.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        std::abort();
    }
    g_scratch = std::string(dir) + "/";
    setenv("QAVLIN_ROOT", (g_scratch + "root").c_str(), 1);
}

std::string ScratchDir() {
    return g_scratch;
}

}  // namespace qavtest

namespace qavtest {
const char* NativeLineEnd() {
    return "\n";
}
}  // namespace qavtest

namespace qavtest {
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // The soft limit is raised to the hard one; a failing setrlimit leaves the old limit in
        // place.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
}  // namespace qavtest
