// Machine-wide environment variables, read straight from the machine's table (the registry on
// Windows) at each call: a change made while the server runs is seen at the next read. The
// process's own environment block is never consulted. Results: 0 success, -1 failure.
#pragma once

#include <string>

// Reads a variable of up to 1999 bytes. `text` is always set: to the variable's text (up to
// its first zero byte, unexpanded, untrimmed) on 0, to "" on -1.
int GetMachineEnvVar(const std::string& name, std::string& text);

// Sets a variable as a plain text value. An empty name, an empty text and a text of 2000
// bytes or more (which could never be read back) are refused.
int SetMachineEnvVar(const std::string& name, const std::string& text);

// Deletes a variable; -1 also when it does not exist.
int DeleteMachineEnvVar(const std::string& name);
