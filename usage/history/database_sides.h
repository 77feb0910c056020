// The two sides of the database door; OpenDatabase picks one by the target's form.
#pragma once

#include <memory>
#include <string>

#include "usage/history/database.h"

namespace usage {

std::unique_ptr<Database> OpenSqlite(const std::string& path, bool read_only, Status& status,
                                     int busy_wait_ms);
std::unique_ptr<Database> OpenPostgres(const std::string& address, Status& status);

}  // namespace usage
