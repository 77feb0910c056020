// The PostgreSQL side, through libpq. The password belongs in the password file or the
// PGPASSWORD variable rather than in the address, which shows in process lists.
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "usage/history/database_sides.h"
#include "usage/history/sql_text.h"
#include "usage/history/targets.h"

namespace usage {
namespace {

// Error classes after which the same work may succeed later: the connection, a
// serialisation conflict, and a server that is shutting down or not ready.
bool IsPassing(const char* state) {
    // SQLSTATE class 08 covers connection failures, 40001 and 40P01 are a serialisation failure
    // and a deadlock, and class 57P covers operator actions such as a shutdown. A null state
    // counts as not passing.
    return state != nullptr &&
           (std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "40001") == 0 ||
            std::strcmp(state, "40P01") == 0 || std::strncmp(state, "57P", 3) == 0);
}

struct ResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

class PostgresDatabase : public Database {
  public:
    // Takes the connection over; the destructor's PQfinish closes it.
    explicit PostgresDatabase(PGconn* connection) : connection_(connection) {}
    ~PostgresDatabase() override { PQfinish(connection_); }
    bool IsPostgres() const override { return true; }

    // ToDialect rewrites the named parameters for PostgreSQL and fills names; the i-th entry of
    // values is sent as parameter i+1. A name with no entry in params is sent as NULL, and of two
    // params with the same name the first is used.
    Status Run(const std::string& sql, const SqlParams& params, const RowSink& rows) override {
        std::vector<std::string> names;
        const std::string text = ToDialect(sql, true, names);
        std::unordered_map<std::string, const SqlValue*> by_name;
        for (const SqlParam& param : params) {
            by_name.emplace(param.name, &param.value);
        }
        std::vector<const SqlValue*> values(names.size(), nullptr);
        for (size_t i = 0; i < names.size(); ++i) {
            const auto found = by_name.find(names[i]);
            values[i] = found == by_name.end() ? nullptr : found->second;
        }
        return Execute(text, values, rows);
    }

    // COPY: the server's own bulk path, one round trip for the whole batch.
    Status Insert(const std::string& table, const std::vector<std::string>& columns,
                  const std::vector<std::vector<SqlValue>>& rows) override {
        std::string sql = "COPY " + table + " (";
        for (size_t c = 0; c < columns.size(); ++c) {
            sql += (c ? ", " : "") + columns[c];
        }
        sql += ") FROM STDIN";
        // The server has to answer with PGRES_COPY_IN before any data is sent; anything else is an
        // error from the COPY statement itself.
        const Result start(PQexec(connection_, sql.c_str()));
        if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
            return Fail(start.get());
        }
        std::string data;
        // Each row becomes one line of COPY's text format, with fields split by tabs.
        for (const auto& row : rows) {
            for (size_t c = 0; c < row.size(); ++c) {
                data += c ? "\t" : "";
                AppendCopyValue(row[c], data);
            }
            data += '\n';
        }
        // The whole batch goes out in one PQputCopyData call, then PQputCopyEnd ends the data with
        // no error message.
        if (PQputCopyData(connection_, data.data(), static_cast<int>(data.size())) != 1 ||
            PQputCopyEnd(connection_, nullptr) != 1) {
            return Fail(nullptr);
        }
        const Result end(PQgetResult(connection_));
        const Status copied =
            PQresultStatus(end.get()) == PGRES_COMMAND_OK ? Ok() : Fail(end.get());
        // libpq hands out results until it returns a null one; this drains them so the connection
        // can take the next command.
        while (const Result rest{PQgetResult(connection_)}) {
        }
        return copied;
    }

  private:
    Status Execute(const std::string& text, const std::vector<const SqlValue*>& values,
                   const RowSink& rows) {
        // numbers keeps the decimal text of the integers alive until PQexecParams returns, since
        // pointers point into it. A null pointer, left for a missing value or a kNull one, sends
        // SQL NULL. Every parameter goes as text with its type left to the server, and results
        // come back as text.
        std::vector<std::string> numbers(values.size());
        std::vector<const char*> pointers(values.size(), nullptr);
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == nullptr) {
                continue;
            }
            if (values[i]->kind == SqlValue::Kind::kInt) {
                numbers[i] = std::to_string(values[i]->number);
                pointers[i] = numbers[i].c_str();
            } else if (values[i]->kind == SqlValue::Kind::kText) {
                pointers[i] = values[i]->text.c_str();
            }
        }
        const Result owned(PQexecParams(connection_, text.c_str(), static_cast<int>(values.size()),
                                        nullptr, pointers.data(), nullptr, nullptr, 0));
        PGresult* const result = owned.get();
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            return Fail(result);
        }
        // One row object is reused for every row, and each cell's text is copied out of the
        // result, which is cleared when this returns; a sink must copy whatever it keeps.
        if (rows) {
            SqlRow row;
            const int columns = PQnfields(result);
            row.cells.resize(static_cast<size_t>(columns));
            for (int r = 0; r < PQntuples(result); ++r) {
                for (int c = 0; c < columns; ++c) {
                    SqlRow::Cell& cell = row.cells[static_cast<size_t>(c)];
                    cell.null = PQgetisnull(result, r, c) != 0;
                    cell.text.assign(PQgetvalue(result, r, c),
                                     static_cast<size_t>(PQgetlength(result, r, c)));
                }
                rows(row);
            }
        }
        return Ok();
    }

    // COPY's text form: \N for null, and backslash escapes for the bytes that end fields.
    static void AppendCopyValue(const SqlValue& value, std::string& data) {
        // For example, the text a, tab, b goes out as a, backslash, t, b. Integers go in decimal.
        if (value.kind == SqlValue::Kind::kNull) {
            data += "\\N";
        } else if (value.kind == SqlValue::Kind::kInt) {
            data += std::to_string(value.number);
        } else {
            for (char c : value.text) {
                switch (c) {
                    case '\\':
                        data += "\\\\";
                        break;
                    case '\t':
                        data += "\\t";
                        break;
                    case '\n':
                        data += "\\n";
                        break;
                    case '\r':
                        data += "\\r";
                        break;
                    default:
                        data += c;
                }
            }
        }
    }

    // The result stays its owner's.
    Status Fail(const PGresult* result) {
        // Without a result, the connection's last message is used. Trailing newlines and spaces
        // are trimmed.
        std::string message =
            result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection_);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        // A connection that is no longer OK makes any failure retryable, whatever its SQLSTATE.
        const bool passing = PQstatus(connection_) != CONNECTION_OK ||
                             IsPassing(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        return Failure(passing ? Code::kRetry : Code::kFailed, std::move(message));
    }

    PGconn* connection_;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& address, Status& status) {
    // Refused before the client library sees it, whose own messages may quote the password.
    char* parse_error = nullptr;
    // Parsed only to test whether the library can read the address. The options and the parse
    // error are freed at once, and only whether parsing gave options is used afterwards.
    PQconninfoOption* const options = PQconninfoParse(address.c_str(), &parse_error);
    PQfreemem(parse_error);
    PQconninfoFree(options);
    if (options == nullptr || HasUnencodedAt(address)) {
        status =
            Failure(Code::kFailed,
                    SafeTarget(address) +
                        ": not a PostgreSQL address the client library can read (write \"@\", "
                        "\"%\" and other special bytes of the user and password as %40, %25...)");
        return nullptr;
    }
    // PQconnectdb returns a connection object even when connecting fails, so it is finished on
    // that path too.
    PGconn* connection = PQconnectdb(address.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        // The library's message may quote a value that holds a secret (a database name
        // written as an address of its own).
        std::string message =
            SafeTarget(address) + ": " + WithoutSecrets(PQerrorMessage(connection), address);
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        PQfinish(connection);
        // A server that is down or unreachable now may be up later.
        status = Failure(Code::kRetry, std::move(message));
        return nullptr;
    }
    std::unique_ptr<Database> database = std::make_unique<PostgresDatabase>(connection);
    // Hides notices below warning, such as those CREATE ... IF NOT EXISTS sends for a table that
    // already exists. On failure a null pointer is returned, and the connection is closed when
    // database goes out of scope.
    status = Within(SafeTarget(address), database->Run("SET client_min_messages = warning"));
    if (!status.ok()) {
        return nullptr;
    }
    return database;
}

// Read from PQconndefaults, whose list ends at a null keyword; the result is empty when the
// library gives no list.
std::vector<std::string> ClientKeywords() {
    std::vector<std::string> words;
    if (PQconninfoOption* defaults = PQconndefaults()) {
        for (const PQconninfoOption* option = defaults; option->keyword != nullptr; ++option) {
            words.emplace_back(option->keyword);
        }
        PQconninfoFree(defaults);
    }
    return words;
}

// Only keywords the address sets are added. Entries already in values stay unless the address sets
// them too.
bool ClientAddressSettings(const std::string& address,
                           std::unordered_map<std::string, std::string>& values) {
    char* parse_error = nullptr;
    PQconninfoOption* const options = PQconninfoParse(address.c_str(), &parse_error);
    if (options == nullptr) {
        PQfreemem(parse_error);  // it may quote the password
        return false;
    }
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr) {
            values[option->keyword] = option->val;
        }
    }
    PQconninfoFree(options);
    return true;
}

}  // namespace usage
