// What the long-running commands of qavusage share: their messages, their numbers on the
// command line, and stopping at Ctrl+C or a service manager's stop.
#pragma once

#include <string>

#include "pool/pool_setting.h"

// A line to the operator on standard error, with the local time and the command's name; or,
// once SayToEventLog was called, an event of the source `source` (a service has no console).
void Say(const char* command, const std::string& text);
void SayToEventLog(const std::string& source);

// A wrong command line: says what is wrong and returns the exit code for it.
int Wrong(const char* command, const std::string& what);

// The seat pool the machine variable QAV_LIN_POOL names; false, with why, when it names none
// or cannot be used.
bool MachinePool(pool::PoolSetting& setting, std::string& why);

// A whole decimal number from `least` to `most`, with nothing else.
bool ParseWhole(const std::string& text, long least, long most, long& value);

// From now on an interrupt or a termination signal asks the command to stop.
void StopOnSignals();
bool StopAsked();
// Asks the command to stop, as a signal would (the service manager's stop).
void AskToStop();
