/*
 * Sets up the Windows test state: nothing is set up in advance, and the scratch folder is named
 * after the process id under the temp path.
 */
#include <windows.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace qavtest {

void UsePrivateMachineState() {}

std::string ScratchDir() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    std::string dir(path, length);
    dir += "qavtest." + std::to_string(GetCurrentProcessId()) + "\\";
    // Made on every call; when the folder already exists the call fails and is ignored, so each
    // call gives the same path.
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

}  // namespace qavtest

namespace qavtest {
const char* NativeLineEnd() {
    return "\r\n";
}
}  // namespace qavtest

namespace qavtest {
void RaiseOpenFileLimit() {}
}  // namespace qavtest
