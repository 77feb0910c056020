// The text of statements: one form written by the program, turned into each database's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace usage {

// Rewrites ":name" parameters as "$1", "$2"... in order of first use (PostgreSQL) and
// GREATEST/LEAST as MAX/MIN (SQLite); `names` gets the name of each position.
std::string ToDialect(const std::string& sql, bool postgres, std::vector<std::string>& names);

// The INSERT statement for one row, with parameters named :p0, :p1...
std::string InsertStatement(const std::string& table, const std::vector<std::string>& columns,
                            size_t rows);

}  // namespace usage
