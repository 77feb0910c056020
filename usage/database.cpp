/*
 * Lets one SQL text serve both SQLite and PostgreSQL. Queries use :name parameters and
 * GREATEST/LEAST, and ToDialect rewrites them for each side. SqlRow parses each cell from its
 * text, giving empty or zero for NULL. The address prefix picks OpenPostgres or OpenSqlite, and
 * SafeTarget and HidePasswordInPlace keep a PostgreSQL password out of what is shown.
 */
#include "usage/database.h"

#include "usage/database_sides.h"

#include <algorithm>
#include <cstdlib>

namespace usage {
namespace {

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The word must start a name and be followed at once by '('. So GREATEST( matches, but GREATEST_X
// or GREATEST ( does not.
bool WordAt(const std::string& sql, size_t i, const std::string& word) {
    return sql.compare(i, word.size(), word) == 0 && (i == 0 || !IsNameByte(sql[i - 1])) &&
           (i + word.size() < sql.size() && sql[i + word.size()] == '(');
}

}  // namespace

const std::string& SqlRow::Text(size_t i) const {
    static const std::string empty;
    return IsNull(i) ? empty : cells[i].text;
}

int64_t SqlRow::Int(size_t i) const {
    // Aggregates may come back as decimals ("12.0000"); the whole part is the value.
    return IsNull(i) ? 0 : static_cast<int64_t>(std::strtod(cells[i].text.c_str(), nullptr));
}

double SqlRow::Real(size_t i) const {
    return IsNull(i) ? 0.0 : std::strtod(cells[i].text.c_str(), nullptr);
}

bool IsPostgresTarget(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

// Each distinct name gets the position of its first use. For PostgreSQL, a = :x AND b = :y OR c =
// :x becomes a = $1 AND b = $2 OR c = $1 with names {x, y}.
std::string ToDialect(const std::string& sql, bool postgres, std::vector<std::string>& names) {
    names.clear();
    std::string out;
    out.reserve(sql.size());
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'') {  // a literal is copied as it is
            const size_t end = sql.find('\'', i + 1);
            const size_t stop = end == std::string::npos ? sql.size() : end + 1;
            out.append(sql, i, stop - i);
            i = stop - 1;
        } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
            out += "::";
            ++i;
        } else if (c == ':' && i + 1 < sql.size() && IsNameByte(sql[i + 1])) {
            size_t end = i + 1;
            while (end < sql.size() && IsNameByte(sql[end])) {
                ++end;
            }
            const std::string name = sql.substr(i + 1, end - i - 1);
            size_t position = 0;
            while (position < names.size() && names[position] != name) {
                ++position;
            }
            if (position == names.size()) {
                names.push_back(name);
            }
            out += postgres ? "$" + std::to_string(position + 1) : ":" + name;
            i = end - 1;
        } else if (!postgres && WordAt(sql, i, "GREATEST")) {
            out += "MAX";
            // i += 7 plus the loop's ++i skips all eight letters of GREATEST; LEAST uses 4 for
            // five.
            i += 7;
        } else if (!postgres && WordAt(sql, i, "LEAST")) {
            out += "MIN";
            i += 4;
        } else {
            out += c;
        }
    }
    return out;
}

std::string InsertStatement(const std::string& table, const std::vector<std::string>& columns,
                            size_t rows) {
    std::string sql = "INSERT INTO " + table + " (";
    for (size_t c = 0; c < columns.size(); ++c) {
        sql += (c ? ", " : "") + columns[c];
    }
    sql += ") VALUES ";
    size_t parameter = 0;
    // Numbering runs on across rows: table t, columns a, b and 2 rows give (:p0, :p1), (:p2, :p3).
    for (size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (size_t c = 0; c < columns.size(); ++c) {
            sql += (c ? ", :p" : ":p") + std::to_string(parameter++);
        }
        sql += ")";
    }
    return sql;
}

std::string SafeTarget(const std::string& target) {
    return IsPostgresTarget(target) ? PostgresDisplayAddress(target) : target;
}

bool HasUnencodedAt(const std::string& address) {
    const size_t scheme = address.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const size_t begin = scheme + 3;
    const size_t end = std::min(address.find_first_of("/?", begin), address.size());
    const size_t first = address.find('@', begin);
    return first < end && address.find('@', first + 1) < end;
}

void HidePasswordInPlace(char* address) {
    const std::string text = address;
    if (!IsPostgresTarget(text)) {
        return;
    }
    const auto blank = [address](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            address[i] = 'x';
        }
    };
    // user:password@ before the host; with an unencoded "@", up to the last one.
    const size_t begin = text.find("://") + 3;
    const size_t end = std::min(text.find_first_of("/?", begin), text.size());
    // The last '@' before the path ends user:password. The bytes between the first colon and it
    // become x's, so u:pw@h becomes u:xx@h, while u@h is left as it is.
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    const size_t colon = text.find(':', begin);
    if (at != std::string::npos && at >= begin && colon < at) {
        blank(colon + 1, at);
    }
    // password=... among the parameters
    for (size_t p = text.find('?'); p != std::string::npos; p = text.find('&', p + 1)) {
        if (text.compare(p + 1, 9, "password=") == 0) {
            blank(p + 10, std::min(text.find('&', p + 1), text.size()));
        }
    }
}

}  // namespace usage

namespace usage {

std::unique_ptr<Database> OpenDatabase(const std::string& target, bool read_only, Status& status,
                                       int busy_wait_ms) {
    return IsPostgresTarget(target) ? OpenPostgres(target, status)
                                    : OpenSqlite(target, read_only, status, busy_wait_ms);
}

}  // namespace usage
