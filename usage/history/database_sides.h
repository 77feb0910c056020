// The two sides of the database door; OpenDatabase picks one by the target's form.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "usage/history/database.h"

namespace usage {

std::unique_ptr<Database> OpenSqlite(const std::string& path, bool read_only, Status& status,
                                     int busy_wait_ms);
std::unique_ptr<Database> OpenPostgres(const std::string& address, Status& status);

// What the PostgreSQL side knows of addresses: the client library's keywords ("host",
// "dbname", "password" and the rest), and the settings it reads from an address (false when
// it cannot read it).
std::vector<std::string> ClientKeywords();
bool ClientAddressSettings(const std::string& address,
                           std::unordered_map<std::string, std::string>& values);

}  // namespace usage
