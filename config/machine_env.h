// Machine-wide environment variables, read straight from the machine's table (the registry on
// Windows) at each call: a change made while the server runs is seen at the next read. The
// process's own environment block is never consulted. Results: 0 success, -1 failure.
#pragma once

#include <cstddef>
#include <string>

// The longest value a variable may hold: the read capacity less the terminating zero byte.
constexpr size_t kLongestMachineEnvValue = 1999;

// Reads a variable of up to kLongestMachineEnvValue bytes. `text` is always set: to the
// variable's text (up to its first zero byte, unexpanded, untrimmed) on 0, to "" on -1.
// `trouble`, when given, tells a table that cannot be read at all (why, for people) from a
// variable that is not set ("").
int GetMachineEnvVar(const std::string& name, std::string& text, std::string* trouble = nullptr);

// Sets a variable as a plain text value. An empty name, an empty text and a text of 2000
// bytes or more (which could never be read back) are refused.
int SetMachineEnvVar(const std::string& name, const std::string& text);

// Deletes a variable; -1 also when it does not exist.
int DeleteMachineEnvVar(const std::string& name);
