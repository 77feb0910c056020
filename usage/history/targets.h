// Database targets as people give them: a SQLite file or a PostgreSQL address, which may hold
// a password that must never be shown.
#pragma once

#include <string>

namespace usage {

// A PostgreSQL address in any form the client library takes: a "postgresql://" or
// "postgres://" address (the scheme in any case), or a keyword string of its keywords
// ("host=db user=ann dbname=usage").
bool IsPostgresTarget(const std::string& target);

// A PostgreSQL address as the client library takes it: the scheme of a URI in lower case
// (the library knows no other), anything else as it is.
std::string ClientLibraryAddress(const std::string& target);

// Text that no one would give as a file's name but that is no address this program reads: an
// address of another scheme, or a keyword string ("name=value" more than once, or with a word
// of the client library) with a word the client library does not know. Never taken for a SQLite
// file, and never shown, as it may hold a password.
bool IsPlainlyNoPath(const std::string& target);

// A target as messages show it: a SQLite file as it is; of a PostgreSQL address only the
// user, host, port and database, never its password in any form.
std::string SafeTarget(const std::string& target);

// Whether a "postgresql://" address holds more than one "@" before its path: a user or
// password with an unencoded "@", which would be read as part of the host.
bool HasUnencodedAt(const std::string& address);

// Overwrites the password of a PostgreSQL address with "x" where it stands, as in the
// process's argument list, which others may read: user:password@, password= and sslpassword=
// however their names are encoded, the secrets of a keyword string, and those of a database
// name written as an address of its own. The client library is then asked to read what is
// left; where it still finds a secret, the whole address is overwritten.
void HidePasswordInPlace(char* address);

// `text` (a message of the client library about `address`, say) with every secret the client
// library reads from `address`, and every value of it that is a connection string of its own,
// put out of sight.
std::string WithoutSecrets(const std::string& text, const std::string& address);

}  // namespace usage
