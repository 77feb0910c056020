// The machine-wide environment table: on Windows the registry key
// HKLM\System\CurrentControlSet\Control\Session Manager\Environment, on Linux a table file of
// our own (docs/linux-standins.md). Each call opens the table, does one access and closes it
// again, so every read sees the setting of that moment.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Reads the value `name` into `buffer`, which holds `capacity` bytes. On success returns true
// and sets `size` to the number of data bytes delivered (a stored text comes with its
// terminating zero byte). False when the table cannot be opened, the value does not exist or
// its data do not fit. `trouble`, when given, is set to why the table itself cannot be read
// (for people), and to "" when it could be read, whether or not the value was there.
bool QueryMachineEnv(const std::string& name, char* buffer, uint32_t capacity, uint32_t& size,
                     std::string* trouble = nullptr);

// The table's name for people: a file's path, or the registry key.
std::string MachineEnvTableName();

// Writes `text` with its terminating zero byte as a plain text value, replacing any value of
// that name whatever its type. False when the table cannot be opened or written.
bool WriteMachineEnv(const std::string& name, const std::string& text);

// Deletes the value `name`. False when the table cannot be opened or no such value exists.
bool DeleteMachineEnv(const std::string& name);

}  // namespace platform
