// The SQLite side: one file, statements prepared once and kept, and a wait of a few seconds
// when another process holds the file's lock before the call reports it as busy.
#include <sqlite3.h>

#include <unordered_map>

#include "usage/history/database_sides.h"
#include "usage/history/sql_text.h"
#include "usage/history/targets.h"

namespace usage {
namespace {

// Wraps one sqlite3 handle it owns, caching a prepared statement per SQL text for the object's
// lifetime.
class SqliteDatabase : public Database {
  public:
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    // Cached statements are finalized before the handle closes, because sqlite3_close refuses a
    // handle that still has unfinalized statements.
    ~SqliteDatabase() override {
        for (auto& entry : statements_) {
            sqlite3_finalize(entry.second);
        }
        sqlite3_close(db_);
    }
    bool IsPostgres() const override { return false; }

    Status Run(const std::string& sql, const SqlParams& params, const RowSink& rows) override {
        sqlite3_stmt* statement = Prepare(sql);
        if (statement == nullptr) {
            return Fail();
        }
        for (const SqlParam& param : params) {
            // Parameters are looked up by ":" plus their name, the form ToDialect keeps on SQLite,
            // so params may carry names a statement lacks.
            const int index = sqlite3_bind_parameter_index(statement, (":" + param.name).c_str());
            if (index == 0) {
                continue;  // a parameter this statement does not use
            }
            if (Bind(statement, index, param.value) != SQLITE_OK) {
                sqlite3_reset(statement);
                return Fail();
            }
        }
        SqlRow row;
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            // With no sink the statement is still stepped to the end so that it runs fully.
            if (!rows) {
                continue;
            }
            const int columns = sqlite3_column_count(statement);
            row.cells.resize(static_cast<size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                SqlRow::Cell& cell = row.cells[static_cast<size_t>(i)];
                // NULL is flagged apart because its text arrives as a null pointer and is stored
                // as empty text.
                cell.null = sqlite3_column_type(statement, i) == SQLITE_NULL;
                const unsigned char* text = sqlite3_column_text(statement, i);
                cell.text.assign(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(statement, i)));
            }
            rows(row);
        }
        // The reset returns the failed step's error, which Fail classifies; clearing the bindings
        // makes an unbound parameter NULL next time rather than the last call's value.
        const int done = sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (step != SQLITE_DONE) {
            return Fail(done);
        }
        return Ok();
    }

    Status Insert(const std::string& table, const std::vector<std::string>& columns,
                  const std::vector<std::vector<SqlValue>>& rows) override {
        // One prepared statement bound by position for every row: inside the caller's
        // transaction this is as fast as SQLite writes.
        sqlite3_stmt* statement = Prepare(InsertStatement(table, columns, 1));
        if (statement == nullptr) {
            return Fail();
        }
        for (const auto& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) {
                if (Bind(statement, static_cast<int>(c + 1), row[c]) != SQLITE_OK) {
                    sqlite3_reset(statement);
                    return Fail();
                }
            }
            const int step = sqlite3_step(statement);
            // Each row's step is reset at once so the next row can bind and run on the same
            // statement.
            const int done = sqlite3_reset(statement);
            if (step != SQLITE_DONE) {
                return Fail(done);
            }
        }
        return Ok();
    }

  private:
    // SQLITE_TRANSIENT makes SQLite copy the text, so value need not outlive the call; kNull falls
    // through to bind_null.
    static int Bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
        switch (value.kind) {
            case SqlValue::Kind::kInt:
                return sqlite3_bind_int64(statement, index, value.number);
            case SqlValue::Kind::kText:
                return sqlite3_bind_text(statement, index, value.text.data(),
                                         static_cast<int>(value.text.size()), SQLITE_TRANSIENT);
            case SqlValue::Kind::kNull:
                break;
        }
        return sqlite3_bind_null(statement, index);
    }

    // The cache is keyed by the program's form before ToDialect; on SQLite the collected names go
    // unused, since parameters stay named, and a failed prepare is not cached.
    sqlite3_stmt* Prepare(const std::string& sql) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) {
            return found->second;
        }
        std::vector<std::string> names;
        const std::string text = ToDialect(sql, false, names);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &statement,
                               nullptr) != SQLITE_OK) {
            return nullptr;
        }
        statements_.emplace(sql, statement);
        return statement;
    }

    // With no code given, the connection's last extended code is used; its low byte gives the
    // primary code, e.g. SQLITE_BUSY_SNAPSHOT (517) & 0xFF is SQLITE_BUSY (5), so the call is
    // retried.
    Status Fail(int code = -1) {
        if (code < 0) {
            code = sqlite3_extended_errcode(db_);
        }
        const int primary = code & 0xFF;
        const bool passing = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ||
                             primary == SQLITE_IOERR || primary == SQLITE_FULL ||
                             primary == SQLITE_CANTOPEN;
        return Failure(passing ? Code::kRetry : Code::kFailed, sqlite3_errmsg(db_));
    }

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path, bool read_only, Status& status,
                                     int busy_wait_ms) {
    sqlite3* db = nullptr;
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // A failed open may still yield a handle that carries the message; it is closed either way.
    if (opened != SQLITE_OK) {
        status =
            Failure((opened & 0xFF) == SQLITE_BUSY ? Code::kRetry : Code::kFailed,
                    path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_wait_ms);
    // Extended codes are on so that Fail's masking covers their subcodes.
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<Database> database = std::make_unique<SqliteDatabase>(db);
    // A write-ahead log lets reports read while the collector writes. A file that is not a
    // database shows here, at the first read.
    status = Within(path,
                    database->Run(read_only ? "PRAGMA schema_version" : "PRAGMA journal_mode=WAL"));
    // Returning here destroys the wrapper, which closes the handle.
    if (!status.ok()) {
        return nullptr;
    }
    return database;
}

}  // namespace usage
