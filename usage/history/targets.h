// Database targets as people give them: a SQLite file or a "postgresql://" address, which
// may hold a password that must never be shown.
#pragma once

#include <string>

namespace usage {

bool IsPostgresTarget(const std::string& target);

// A target as messages show it: a SQLite file as it is; of a PostgreSQL address only the
// user, host, port and database, never its password in any form.
std::string SafeTarget(const std::string& target);

// Whether a "postgresql://" address holds more than one "@" before its path: a user or
// password with an unencoded "@", which would be read as part of the host.
bool HasUnencodedAt(const std::string& address);

// Overwrites the password of a "postgresql://" address (user:password@, password=) with
// "x" where it stands, as in the process's argument list, which others may read.
void HidePasswordInPlace(char* address);

}  // namespace usage
