/*
 * Keeps the usage history in SQL tables that both SQLite and PostgreSQL accept. PrepareHistory
 * creates the tables, or walks an older schema version up one step at a time, each step in its own
 * transaction through RunAll. The collector then records runs (BeginRun, EndRun), watches
 * (BeginWatch, Beat), request rows, host names and its own read position, all through Run or
 * Insert on the Database interface with named parameters. LoadCollectorState and LoadRunLevels
 * read back what a collector needs to go on where it stopped. Texts taken from the log pass
 * through ToStoredText before they are stored.
 */
#include "usage/history/history.h"

#include <map>
#include <utility>

#include "common/text.h"
#include "usage/utf8.h"

namespace usage {
namespace {

// The id column differs by side: BIGSERIAL draws from a sequence on PostgreSQL, and an INTEGER
// PRIMARY KEY is SQLite's row id, which SQLite assigns itself. The fresh schema and the upgrade
// from version 1 both use this, so both leave the same table.
std::string WatchTable(bool postgres) {
    return std::string("CREATE TABLE IF NOT EXISTS qav_watches (id ") +
           (postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY") +
           ", server TEXT NOT NULL, service TEXT NOT NULL, from_ms BIGINT NOT NULL,"
           " to_ms BIGINT NOT NULL, closed SMALLINT NOT NULL, caught_up BIGINT NOT NULL)";
}
const char kWatchIndex[] =
    "CREATE INDEX IF NOT EXISTS qav_watches_by_server ON qav_watches (server, to_ms)";
// Its primary key (server, address) is what the ON CONFLICT clause in StoreHostNames relies on to
// keep the first name stored for an address.
const char kHostTable[] =
    "CREATE TABLE IF NOT EXISTS qav_hosts (server TEXT NOT NULL, address TEXT NOT NULL,"
    " host TEXT NOT NULL, seen_ms BIGINT NOT NULL, PRIMARY KEY (server, address))";

// The full current schema for an empty database. The qav_meta row carries kSchemaVersion, so a
// newly created history starts at the latest version and PrepareHistory skips every upgrade step.
// ON CONFLICT DO NOTHING leaves a version already stored untouched. The server key of
// qav_collectors is the one SaveCollectorState's upsert targets.
std::vector<std::string> SchemaStatements(bool postgres) {
    const std::string id = postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    return {
        "CREATE TABLE IF NOT EXISTS qav_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS qav_runs (id " + id +
            ", server TEXT NOT NULL, log_path TEXT NOT NULL, computer TEXT NOT NULL,"
            " started_text TEXT NOT NULL, started_ms BIGINT NOT NULL, seen_ms BIGINT NOT NULL,"
            " ended_ms BIGINT, ended_how SMALLINT, end_offset BIGINT)",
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
        " read_to BIGINT NOT NULL, segment TEXT NOT NULL DEFAULT '')",
        WatchTable(postgres),
        kWatchIndex,
        kHostTable,
        "INSERT INTO qav_meta (name, value) VALUES ('schema', '" + std::to_string(kSchemaVersion) +
            "') ON CONFLICT (name) DO NOTHING",
    };
}

// From the first version: runs learn how they ended, and the time each run was followed
// becomes a watch (from when its block was seen to its end or its last line).
std::vector<std::string> UpgradeFrom1(bool postgres) {
    // Statement order matters: ended_how must exist before the UPDATE fills it, and qav_watches
    // must exist before the INSERT ... SELECT. The backfill makes one closed watch per run, ending
    // at the run's end, else at its latest request, else at its own seen_ms. For example, a run
    // seen at 1000 with no end and a last request at 5000 gets the watch 1000..5000.
    return {
        "ALTER TABLE qav_runs ADD COLUMN ended_how SMALLINT",
        "ALTER TABLE qav_runs ADD COLUMN end_offset BIGINT",
        "UPDATE qav_runs SET ended_how = " + std::to_string(static_cast<int>(RunEnd::kRestarted)) +
            " WHERE ended_ms IS NOT NULL",
        WatchTable(postgres),
        kWatchIndex,
        kHostTable,
        "INSERT INTO qav_watches (server, service, from_ms, to_ms, closed, caught_up)"
        " SELECT ru.server, '', ru.seen_ms, COALESCE(ru.ended_ms, (SELECT MAX(r.seen_ms)"
        " FROM qav_requests r WHERE r.run_id = ru.id), ru.seen_ms), 1, 0 FROM qav_runs ru",
        "UPDATE qav_meta SET value = '2' WHERE name = 'schema'",
    };
}

// Runs the statements as one write transaction. After the first failure, including a failing
// BEGIN, the remaining statements are skipped, the transaction is rolled back and that first
// failure is returned; otherwise the result of COMMIT decides.
Status RunAll(Database& db, const std::vector<std::string>& statements) {
    Status status = BeginWrite(db);
    for (const std::string& statement : statements) {
        if (status.ok()) {
            status = db.Run(statement);
        }
    }
    if (!status.ok()) {
        Rollback(db);
        return status;
    }
    return Commit(db);
}

// Leaves version at 0 when qav_meta has no 'schema' row, which PrepareHistory reports as damaged.
Status ReadSchemaVersion(Database& db, int& version) {
    version = 0;
    return db.Run("SELECT value FROM qav_meta WHERE name = 'schema'", {},
                  [&version](const SqlRow& row) { version = static_cast<int>(row.Int(0)); });
}

// Counts tables named qav_meta, the table whose presence marks a history. On PostgreSQL only the
// current schema is searched, so a qav_meta in another schema does not count.
Status TableCount(Database& db, int& count) {
    const std::string sql =
        db.IsPostgres()
            ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'qav_meta'"
              " AND table_schema = current_schema()"
            : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'qav_meta'";
    return db.Run(sql, {}, [&count](const SqlRow& row) { count = static_cast<int>(row.Int(0)); });
}

}  // namespace

// Trace for an existing version-1 history with create set: there is no early return, the steps to
// 2, 3 and 4 run in turn, each in its own transaction, and then the version is read again. Without
// create, versions 1 to 3 stop with kOlderHistory before any write.
Status PrepareHistory(Database& db, bool create) {
    int tables = 0;
    Status status = TableCount(db, tables);
    if (status.ok() && tables == 0 && !create) {
        return Failure(Code::kFailed, kNoHistory);
    }
    // A fresh schema already holds every column of the latest version, so none of the upgrade
    // steps below applies to it.
    if (status.ok() && tables == 0) {
        status = RunAll(db, SchemaStatements(db.IsPostgres()));
    }
    int version = 0;
    if (status.ok()) {
        status = ReadSchemaVersion(db, version);
    }
    if (status.ok() && version >= 1 && version < kSchemaVersion && !create) {
        return Failure(Code::kOlderHistory,
                       "the usage history is of version " + std::to_string(version));
    }
    // The steps chain: each one sets version to what it leaves, so the next condition picks the
    // following step. A failure stops the chain, and the steps done before it stay committed.
    if (status.ok() && version == 1) {
        status = RunAll(db, UpgradeFrom1(db.IsPostgres()));
        version = 2;
    }
    if (status.ok() && version == 2) {
        // Refusals by a seat policy are a new outcome: older programs must not misread them.
        status = RunAll(db, {"UPDATE qav_meta SET value = '3' WHERE name = 'schema'"});
        version = 3;
    }
    // This step does not set version; the re-read below picks up 4 from qav_meta.
    if (status.ok() && version == 3) {
        // A log replaced while the server ran goes on with the run: where in which file.
        status = RunAll(db, {"ALTER TABLE qav_collectors ADD COLUMN segment TEXT NOT NULL "
                             "DEFAULT ''",
                             "UPDATE qav_meta SET value = '4' WHERE name = 'schema'"});
    }
    // Read again so that the checks below see what the database holds now, not what the steps
    // assumed.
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
    // Reached with version 0 when qav_meta exists but holds no schema row.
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
    // Called after a failure, which is the one to report: a rollback that fails too leaves
    // the transaction to end with the connection, which the caller closes or retries on.
    static_cast<void>(db.Run("ROLLBACK"));
}

// The state is reset first, so a server with no collector row comes back with found false and the
// defaults. The LEFT JOIN keeps the collector's row when its run_id is NULL or names no stored
// run; run_ended is then false.
Status LoadCollectorState(Database& db, const std::string& server, CollectorState& state) {
    state = CollectorState{};
    return db.Run(
        "SELECT c.run_id, c.block_hash, c.read_to, ru.ended_ms, c.segment FROM qav_collectors c"
        " LEFT JOIN qav_runs ru ON ru.id = c.run_id WHERE c.server = :server",
        {{"server", SqlValue::Text(server)}}, [&state](const SqlRow& row) {
            state.found = true;
            state.run_id = row.Int(0);
            state.block_hash = row.Text(1);
            state.read_to = row.Int(2);
            state.run_ended = !row.IsNull(3);
            // -1 stands for no end, as in CollectorState.
            state.ended_ms = state.run_ended ? row.Int(3) : -1;
            state.segment = row.Text(4);
        });
}

// Upsert keyed by server: a later save for the same server replaces every column, the log path
// included.
Status SaveCollectorState(Database& db, const std::string& server, const std::string& log_path,
                          const CollectorState& state) {
    return db.Run(
        "INSERT INTO qav_collectors (server, log_path, run_id, block_hash, read_to, segment)"
        " VALUES (:server, :path, :run, :hash, :read_to, :segment)"
        " ON CONFLICT (server) DO UPDATE SET log_path = :path, run_id = :run,"
        " block_hash = :hash, read_to = :read_to, segment = :segment",
        {{"server", SqlValue::Text(server)},
         {"path", SqlValue::Text(ToStoredText(log_path))},
         {"run", SqlValue::Int(state.run_id)},
         {"hash", SqlValue::Text(state.block_hash)},
         {"read_to", SqlValue::Int(state.read_to)},
         {"segment", SqlValue::Text(state.segment)}});
}

// The open run is closed before the new one is inserted. The new row also has ended_ms NULL, so in
// the other order it would be closed at its own start.
Status BeginRun(Database& db, const RunRecord& run, int64_t& run_id) {
    Status status = db.Run(
        "UPDATE qav_runs SET ended_ms = :at, ended_how = :how"
        " WHERE server = :server AND ended_ms IS NULL",
        {{"at", SqlValue::Int(run.started_ms)},
         {"how", SqlValue::Int(static_cast<int>(RunEnd::kRestarted))},
         {"server", SqlValue::Text(run.server)}});
    if (!status.ok()) {
        return status;
    }
    // Stays 0 if RETURNING gives no row.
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
    // Names are compared in their stored form, so two names that store alike count as one. For
    // example, models a (2 seats), b, a (5 seats) give rows for a with 2 seats and for b.
    std::vector<std::vector<SqlValue>> models;
    std::vector<std::string> seen;
    for (const BlockModel& model : run.block.models) {
        const std::string name = StoredName(model.name);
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
    // A block with no models makes no Insert call.
    return models.empty() ? Ok()
                          : db.Insert("qav_run_models", {"run_id", "model", "seats"}, models);
}

// The ended_ms IS NULL condition makes this a no-op for a run that has already ended, for example
// one closed by BeginRun of the next run, so the first end recorded stays.
Status EndRun(Database& db, int64_t run_id, int64_t at_ms, RunEnd how, int64_t read_to) {
    return db.Run(
        "UPDATE qav_runs SET ended_ms = :at, ended_how = :how, end_offset = :offset"
        " WHERE id = :run AND ended_ms IS NULL",
        {{"at", SqlValue::Int(at_ms)},
         {"how", SqlValue::Int(static_cast<int>(how))},
         {"offset", SqlValue::Int(read_to)},
         {"run", SqlValue::Int(run_id)}});
}

// A new watch starts empty: from and to are both at_ms, it is open, and nothing is caught up.
Status BeginWatch(Database& db, const std::string& server, const std::string& service,
                  int64_t at_ms, int64_t& watch_id) {
    watch_id = 0;
    return db.Run(
        "INSERT INTO qav_watches (server, service, from_ms, to_ms, closed, caught_up)"
        " VALUES (:server, :service, :at, :at, 0, 0) RETURNING id",
        {{"server", SqlValue::Text(server)},
         {"service", SqlValue::Text(service)},
         {"at", SqlValue::Int(at_ms)}},
        [&watch_id](const SqlRow& row) { watch_id = row.Int(0); });
}

// GREATEST keeps to_ms from moving back: a beat at 90000 on a watch already at 120000 leaves
// 120000. closed and caught_up take each beat's values.
Status Beat(Database& db, int64_t watch_id, int64_t at_ms, bool closing, int64_t caught_up) {
    return db.Run(
        "UPDATE qav_watches SET to_ms = GREATEST(to_ms, :at), closed = :closed,"
        " caught_up = :caught_up WHERE id = :watch",
        {{"at", SqlValue::Int(at_ms)},
         {"closed", SqlValue::Int(closing ? 1 : 0)},
         {"caught_up", SqlValue::Int(caught_up)},
         {"watch", SqlValue::Int(watch_id)}});
}

// MAX over no rows yields a single NULL row, which maps to -1.
Status LastWatchEnd(Database& db, const std::string& server, int64_t& end_ms) {
    end_ms = -1;
    return db.Run("SELECT MAX(to_ms) FROM qav_watches WHERE server = :server",
                  {{"server", SqlValue::Text(server)}},
                  [&end_ms](const SqlRow& row) { end_ms = row.IsNull(0) ? -1 : row.Int(0); });
}

// Model rows come in whatever order the query returns them, since it has no ORDER BY.
Status LoadRunLevels(Database& db, int64_t run_id, RunLevels& levels) {
    levels = RunLevels{};
    Status status =
        db.Run("SELECT model, seats FROM qav_run_models WHERE run_id = :run",
               {{"run", SqlValue::Int(run_id)}}, [&levels](const SqlRow& row) {
                   levels.models.push_back({row.Text(0), static_cast<uint32_t>(row.Int(1))});
               });
    if (!status.ok()) {
        return status;
    }
    // In the order stored, so that the last row of a model, and of a client and model, wins.
    std::map<std::string, int64_t> in_use;
    std::map<std::pair<std::string, std::string>, int64_t> held;
    // Rows with a NULL in_use, which are requests for an unknown name, are left out. For example,
    // (m, c1, 2, 1), (m, c2, 3, 2), (m, c1, 2, 0) leave in_use m=2 and held c1/m=0 and c2/m=2. A
    // row with an empty client counts for in_use only.
    status = db.Run(
        "SELECT model, client, in_use, held FROM qav_requests WHERE run_id = :run AND in_use"
        " IS NOT NULL ORDER BY id",
        {{"run", SqlValue::Int(run_id)}}, [&in_use, &held](const SqlRow& row) {
            in_use[row.Text(0)] = row.Int(2);
            if (!row.Text(1).empty()) {
                held[{row.Text(1), row.Text(0)}] = row.Int(3);
            }
        });
    // The maps hand the levels over sorted: in_use by model, and held by client and then model.
    levels.in_use.assign(in_use.begin(), in_use.end());
    for (const auto& entry : held) {
        RequestRow level;
        level.client = entry.first.first;
        level.model = entry.first.second;
        level.held = entry.second;
        levels.held.push_back(std::move(level));
    }
    return status;
}

// All rows go in one Insert call over the fixed column list.
Status InsertRequests(Database& db, int64_t run_id, const std::vector<RequestRow>& rows) {
    static const std::vector<std::string> columns = {"run_id", "seen_ms", "client", "command",
                                                     "model",  "outcome", "in_use", "held"};
    std::vector<std::vector<SqlValue>> values;
    values.reserve(rows.size());
    for (const RequestRow& row : rows) {
        // A negative in_use stores both in_use and held as NULL, which is the mark LoadRunLevels
        // filters on. The command is stored as one-character text.
        values.push_back({SqlValue::Int(run_id), SqlValue::Int(row.seen_ms),
                          SqlValue::Text(row.client), SqlValue::Text(std::string(1, row.command)),
                          SqlValue::Text(row.model), SqlValue::Int(row.outcome),
                          row.in_use < 0 ? SqlValue::Null() : SqlValue::Int(row.in_use),
                          row.in_use < 0 ? SqlValue::Null() : SqlValue::Int(row.held)});
    }
    return db.Insert("qav_requests", columns, values);
}

// Appends to what known already holds, in the order the query returns.
Status LoadHostAddresses(Database& db, const std::string& server, std::vector<std::string>& known) {
    return db.Run("SELECT address FROM qav_hosts WHERE server = :server",
                  {{"server", SqlValue::Text(server)}},
                  [&known](const SqlRow& row) { known.push_back(row.Text(0)); });
}

// Runs one statement per row; the first failure is returned at once, and later rows are not tried.
// ON CONFLICT keeps the name first stored for an address.
Status StoreHostNames(Database& db, const std::string& server, const std::vector<HostRow>& rows) {
    for (const HostRow& row : rows) {
        const Status status = db.Run(
            "INSERT INTO qav_hosts (server, address, host, seen_ms)"
            " VALUES (:server, :address, :host, :seen) ON CONFLICT (server, address) DO NOTHING",
            {{"server", SqlValue::Text(server)},
             {"address", SqlValue::Text(row.address)},
             {"host", SqlValue::Text(ToStoredText(row.host))},
             {"seen", SqlValue::Int(row.seen_ms)}});
        if (!status.ok()) {
            return status;
        }
    }
    return Ok();
}

// Walks the text one character at a time. Utf8Length gives the byte length of the character
// starting at i, and the code takes 0 to mean no character starts there. For example, caf followed
// by the bytes C3 A9 is kept whole, while a lone C3 is escaped. A NUL byte is escaped too although
// it is valid UTF-8, since PostgreSQL text cannot hold it.
std::string ToStoredText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t length = Utf8Length(text, i);
        if (length > 0 && text[i] != '\0') {
            out.append(text.substr(i, length));
            // Together with the loop's ++i, this steps past the whole character.
            i += length - 1;
        } else {
            qav::AppendHexEscape(static_cast<unsigned char>(text[i]), out);
        }
    }
    return out;
}

std::string StoredName(std::string_view name) {
    return ShownName(name);
}

// Computes 64-bit FNV-1a over every byte, wrapping on unsigned overflow. The result is printed as
// 16 zero-padded hex digits, a dash and the byte count, so a 10-byte block gives sixteen hex
// digits followed by -10.
std::string BlockHash(std::string_view block) {
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : block) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    // The size by to_string: the Windows C library knows no %zu, and the hash must read the
    // same wherever the history is written.
    return qav::Format("%016llx-", static_cast<unsigned long long>(hash)) +
           std::to_string(block.size());
}

}  // namespace usage
