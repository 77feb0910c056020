// Every test program works on machine state of its own: on Linux a fresh stand-in root in a
// temporary folder, under Wine the project's own prefix. No test touches a real setting.
#pragma once

#include <string>

namespace qavtest {

// Called once by the test main before any test runs.
void UsePrivateMachineState();

// A folder for the test's files, ending in a path separator.
std::string ScratchDir();

// Lets this process hold as many open files and sockets as the system allows.
void RaiseOpenFileLimit();

}  // namespace qavtest
