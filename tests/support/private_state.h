// Every test program works on machine state of its own: on Linux a fresh stand-in root in a
// temporary folder, under Wine the project's own prefix. No test touches a real setting.
#pragma once

#include <string>

namespace qavtest {

// Called once by the test main before any test runs.
void UsePrivateMachineState();

// A folder for the test's files, ending in a path separator.
std::string ScratchDir();

}  // namespace qavtest

namespace qavtest {

// How a text-mode file of this platform ends its lines: "\r\n" on Windows, "\n" elsewhere.
const char* NativeLineEnd();

// The whole file, byte for byte; "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Writes `content` byte for byte.
void WriteFileBytes(const std::string& path, const std::string& content);

// Lets this process hold as many open files and sockets as the system allows.
void RaiseOpenFileLimit();

// `text` with each "\n" turned into NativeLineEnd().
std::string NativeLines(const std::string& text);

}  // namespace qavtest
