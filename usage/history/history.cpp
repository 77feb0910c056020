#include "usage/history/history.h"

#include "common/text.h"
#include "usage/utf8.h"

namespace usage {
namespace {

std::vector<std::string> SchemaStatements(bool postgres) {
    const std::string id = postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    return {
        "CREATE TABLE IF NOT EXISTS qav_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS qav_runs (id " + id +
            ", server TEXT NOT NULL, log_path TEXT NOT NULL, computer TEXT NOT NULL,"
            " started_text TEXT NOT NULL, started_ms BIGINT NOT NULL, seen_ms BIGINT NOT NULL,"
            " ended_ms BIGINT)",
        "CREATE INDEX IF NOT EXISTS qav_runs_by_server ON qav_runs (server, id)",
        "CREATE TABLE IF NOT EXISTS qav_run_models (run_id BIGINT NOT NULL, model TEXT NOT NULL,"
        " seats BIGINT NOT NULL, PRIMARY KEY (run_id, model))",
        "CREATE TABLE IF NOT EXISTS qav_requests (id " + id +
            ", run_id BIGINT NOT NULL, seen_ms BIGINT NOT NULL, client TEXT NOT NULL,"
            " command TEXT NOT NULL, model TEXT NOT NULL, outcome SMALLINT NOT NULL,"
            " in_use BIGINT, held BIGINT)",
        "CREATE INDEX IF NOT EXISTS qav_requests_by_time ON qav_requests (seen_ms)",
        "CREATE INDEX IF NOT EXISTS qav_requests_by_run ON qav_requests (run_id, model, id)",
        "CREATE TABLE IF NOT EXISTS qav_collectors (server TEXT PRIMARY KEY,"
        " log_path TEXT NOT NULL, run_id BIGINT, block_hash TEXT NOT NULL,"
        " read_to BIGINT NOT NULL)",
        "INSERT INTO qav_meta (name, value) VALUES ('schema', '" + std::to_string(kSchemaVersion) +
            "') ON CONFLICT (name) DO NOTHING",
    };
}

Status ReadSchemaVersion(Database& db, int& version) {
    version = 0;
    return db.Run("SELECT value FROM qav_meta WHERE name = 'schema'", {},
                  [&version](const SqlRow& row) { version = static_cast<int>(row.Int(0)); });
}

Status TableCount(Database& db, int& count) {
    const std::string sql =
        db.IsPostgres()
            ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'qav_meta'"
              " AND table_schema = current_schema()"
            : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'qav_meta'";
    return db.Run(sql, {}, [&count](const SqlRow& row) { count = static_cast<int>(row.Int(0)); });
}

}  // namespace

Status PrepareHistory(Database& db, bool create) {
    int tables = 0;
    Status status = TableCount(db, tables);
    if (status.ok() && tables == 0 && !create) {
        return Failure(Code::kFailed,
                       "the database holds no usage history (run the collector first)");
    }
    if (status.ok() && tables == 0) {
        status = BeginWrite(db);
        for (const std::string& statement : SchemaStatements(db.IsPostgres())) {
            if (status.ok()) {
                status = db.Run(statement);
            }
        }
        if (!status.ok()) {
            Rollback(db);
            return status;
        }
        status = Commit(db);
    }
    int version = 0;
    if (status.ok()) {
        status = ReadSchemaVersion(db, version);
    }
    if (!status.ok()) {
        return status;
    }
    if (version > kSchemaVersion) {
        return Failure(Code::kNewerHistory,
                       "the database was written by a newer version (history schema " +
                           std::to_string(version) + "; this program knows " +
                           std::to_string(kSchemaVersion) + ")");
    }
    if (version < 1) {
        return Failure(Code::kFailed,
                       "the database's usage history is damaged (no schema version)");
    }
    return Ok();
}

Status BeginWrite(Database& db) {
    // SQLite takes the write lock at once, so two writers wait instead of deadlocking.
    return db.Run(db.IsPostgres() ? "BEGIN" : "BEGIN IMMEDIATE");
}

Status Commit(Database& db) {
    return db.Run("COMMIT");
}

void Rollback(Database& db) {
    db.Run("ROLLBACK");
}

Status LoadCollectorState(Database& db, const std::string& server, CollectorState& state) {
    state = CollectorState{};
    return db.Run("SELECT run_id, block_hash, read_to FROM qav_collectors WHERE server = :server",
                  {{"server", SqlValue::Text(server)}}, [&state](const SqlRow& row) {
                      state.found = true;
                      state.run_id = row.Int(0);
                      state.block_hash = row.Text(1);
                      state.read_to = row.Int(2);
                  });
}

Status SaveCollectorState(Database& db, const std::string& server, const std::string& log_path,
                          const CollectorState& state) {
    return db.Run(
        "INSERT INTO qav_collectors (server, log_path, run_id, block_hash, read_to)"
        " VALUES (:server, :path, :run, :hash, :read_to)"
        " ON CONFLICT (server) DO UPDATE SET log_path = :path, run_id = :run,"
        " block_hash = :hash, read_to = :read_to",
        {{"server", SqlValue::Text(server)},
         {"path", SqlValue::Text(ToStoredText(log_path))},
         {"run", SqlValue::Int(state.run_id)},
         {"hash", SqlValue::Text(state.block_hash)},
         {"read_to", SqlValue::Int(state.read_to)}});
}

Status BeginRun(Database& db, const RunRecord& run, int64_t& run_id) {
    Status status =
        db.Run("UPDATE qav_runs SET ended_ms = :at WHERE server = :server AND ended_ms IS NULL",
               {{"at", SqlValue::Int(run.started_ms)}, {"server", SqlValue::Text(run.server)}});
    if (!status.ok()) {
        return status;
    }
    run_id = 0;
    status = db.Run(
        "INSERT INTO qav_runs (server, log_path, computer, started_text, started_ms, seen_ms)"
        " VALUES (:server, :path, :computer, :text, :started, :seen) RETURNING id",
        {{"server", SqlValue::Text(run.server)},
         {"path", SqlValue::Text(ToStoredText(run.log_path))},
         {"computer", SqlValue::Text(ToStoredText(run.block.computer))},
         {"text", SqlValue::Text(ToStoredText(run.block.time_text))},
         {"started", SqlValue::Int(run.started_ms)},
         {"seen", SqlValue::Int(run.seen_ms)}},
        [&run_id](const SqlRow& row) { run_id = row.Int(0); });
    if (!status.ok()) {
        return status;
    }
    std::vector<std::vector<SqlValue>> models;
    std::vector<std::string> seen;
    for (const BlockModel& model : run.block.models) {
        const std::string name = ToStoredText(model.name);
        bool again = false;  // the server keeps the first record of a name
        for (const std::string& earlier : seen) {
            again = again || earlier == name;
        }
        if (!again) {
            seen.push_back(name);
            models.push_back({SqlValue::Int(run_id), SqlValue::Text(name),
                              SqlValue::Int(static_cast<int64_t>(model.seats))});
        }
    }
    return models.empty() ? Ok()
                          : db.Insert("qav_run_models", {"run_id", "model", "seats"}, models);
}

Status InsertRequests(Database& db, int64_t run_id, const std::vector<RequestRow>& rows) {
    static const std::vector<std::string> columns = {"run_id", "seen_ms", "client", "command",
                                                     "model",  "outcome", "in_use", "held"};
    std::vector<std::vector<SqlValue>> values;
    values.reserve(rows.size());
    for (const RequestRow& row : rows) {
        values.push_back({SqlValue::Int(run_id), SqlValue::Int(row.seen_ms),
                          SqlValue::Text(row.client), SqlValue::Text(std::string(1, row.command)),
                          SqlValue::Text(row.model), SqlValue::Int(row.outcome),
                          row.in_use < 0 ? SqlValue::Null() : SqlValue::Int(row.in_use),
                          row.in_use < 0 ? SqlValue::Null() : SqlValue::Int(row.held)});
    }
    return db.Insert("qav_requests", columns, values);
}

std::string ToStoredText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t length = Utf8Length(text, i);
        if (length > 0 && text[i] != '\0') {
            out.append(text.substr(i, length));
            i += length - 1;
        } else {
            qav::AppendHexEscape(static_cast<unsigned char>(text[i]), out);
        }
    }
    return out;
}

std::string BlockHash(std::string_view block) {
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : block) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return qav::Format("%016llx-%zu", static_cast<unsigned long long>(hash), block.size());
}

}  // namespace usage
