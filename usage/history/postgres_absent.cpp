// The PostgreSQL side of a build without PostgreSQL's client library (the Windows builds): an
// address of a PostgreSQL history is still told from a file's name, and refused in words; a
// SQLite file is the history there.
#include "usage/history/database_sides.h"

namespace usage {

std::unique_ptr<Database> OpenPostgres(const std::string&, Status& status) {
    status = Failure(Code::kFailed,
                     "a PostgreSQL address: this build has no PostgreSQL client; keep the history "
                     "in a SQLite file (--db FILE), or use the Linux build for PostgreSQL");
    return nullptr;
}

// The client library's connection keywords as its documentation lists them, so that a
// keyword address ("host=db dbname=usage") is never taken for a file's name.
std::vector<std::string> ClientKeywords() {
    return {"host",
            "hostaddr",
            "port",
            "dbname",
            "user",
            "password",
            "passfile",
            "channel_binding",
            "connect_timeout",
            "client_encoding",
            "options",
            "application_name",
            "fallback_application_name",
            "keepalives",
            "keepalives_idle",
            "keepalives_interval",
            "keepalives_count",
            "tcp_user_timeout",
            "replication",
            "gssencmode",
            "sslmode",
            "requiressl",
            "sslcompression",
            "sslcert",
            "sslkey",
            "sslpassword",
            "sslrootcert",
            "sslcrl",
            "sslcrldir",
            "sslsni",
            "requirepeer",
            "ssl_min_protocol_version",
            "ssl_max_protocol_version",
            "krbsrvname",
            "gsslib",
            "service",
            "target_session_attrs"};
}

// Nothing is read from an address here, so none of it (its password least) is ever shown.
bool ClientAddressSettings(const std::string&, std::unordered_map<std::string, std::string>&) {
    return false;
}

}  // namespace usage
