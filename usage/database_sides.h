// The two sides of the database door; OpenDatabase picks one by the target's form.
#pragma once

#include <memory>
#include <string>

#include "usage/database.h"

namespace usage {

std::unique_ptr<Database> OpenSqlite(const std::string& path, bool read_only, Status& status,
                                     int busy_wait_ms);
// SafeTarget of a PostgreSQL address, through the client library's own parser.
std::string PostgresDisplayAddress(const std::string& address);
std::unique_ptr<Database> OpenPostgres(const std::string& address, Status& status);

}  // namespace usage
