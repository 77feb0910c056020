// The text form of the Linux machine environment table (docs/linux-standins.md): one
// variable a line, NAME=VALUE, with control bytes, "\" and (in names) "=" and "#" written as
// \xHH.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

using EnvTable = std::vector<std::pair<std::string, std::string>>;

// False when the text is damaged (a line without "=", an empty name, a bad escape); the
// table is then left empty.
bool ParseEnvTable(const std::string& text, EnvTable& table);
// `heading` is the first comment line: what the file is.
std::string FormatEnvTable(
    const EnvTable& table,
    const std::string& heading = "Qavlin machine environment: one variable a line, NAME=VALUE.");

// Looks `name` up in the table's text without building the table: 1 found (`value` set),
// 0 not there, -1 the text is damaged (then nothing is found, as with ParseEnvTable). The
// first line of a repeated name counts.
int LookupEnvTable(const std::string& text, const std::string& name, std::string& value);

// Index of the entry whose name equals `name` without regard to ASCII case, or -1.
int FindEnvEntry(const EnvTable& table, const std::string& name);

}  // namespace platform
