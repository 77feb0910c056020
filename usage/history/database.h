// The one door to the usage history's database: a SQLite file, or a PostgreSQL server named
// by a "postgresql://" address. Statements are written once, with named parameters
// (":start"), GREATEST and LEAST; each side turns them into its own form. Values always go
// in as parameters, never into the text of a statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usage/status.h"

namespace usage {

struct SqlValue {
    enum class Kind { kNull, kInt, kText };
    Kind kind = Kind::kNull;
    int64_t number = 0;
    std::string text;

    static SqlValue Int(int64_t value) { return {Kind::kInt, value, {}}; }
    static SqlValue Text(std::string value) { return {Kind::kText, 0, std::move(value)}; }
    static SqlValue Null() { return {}; }
};

struct SqlParam {
    std::string name;  // without its colon
    SqlValue value;
};
using SqlParams = std::vector<SqlParam>;

// One result row; every value as text, numbers read from it.
class SqlRow {
  public:
    struct Cell {
        bool null = true;
        std::string text;
    };
    std::vector<Cell> cells;

    bool IsNull(size_t i) const { return i >= cells.size() || cells[i].null; }
    const std::string& Text(size_t i) const;
    int64_t Int(size_t i) const;
    double Real(size_t i) const;
};
using RowSink = std::function<void(const SqlRow&)>;

class Database {
  public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    virtual ~Database() = default;
    virtual bool IsPostgres() const = 0;
    // One statement, its named parameters bound from `params`; each result row goes to `rows`.
    // kRetry where the same work may succeed later, kFailed otherwise.
    virtual Status Run(const std::string& sql, const SqlParams& params = {},
                       const RowSink& rows = {}) = 0;
    // Appends rows to `table` (its `columns`, in order) faster than one statement a row.
    virtual Status Insert(const std::string& table, const std::vector<std::string>& columns,
                          const std::vector<std::vector<SqlValue>>& rows) = 0;
};

// Opens `target`; on failure returns null with `status` set. A SQLite file is created when
// missing unless `read_only`; a call waits up to `busy_wait_ms` for a lock that another
// process holds on it before it reports kRetry.
constexpr int kDefaultBusyWaitMs = 5000;
std::unique_ptr<Database> OpenDatabase(const std::string& target, bool read_only, Status& status,
                                       int busy_wait_ms = kDefaultBusyWaitMs);

}  // namespace usage
