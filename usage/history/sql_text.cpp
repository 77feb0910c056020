/*
 * Rewrites the program's single SQL form into the text each database accepts, and builds multi-row
 * INSERT text whose :pN parameters are in the form ToDialect reads.
 */
#include "usage/history/sql_text.h"

namespace usage {
namespace {

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches only where the word starts a name and is followed directly by "(", so a longer name
// containing it, the word without its parenthesis, or lower case stays untouched.
bool WordAt(const std::string& sql, size_t i, const std::string& word) {
    return sql.compare(i, word.size(), word) == 0 && (i == 0 || !IsNameByte(sql[i - 1])) &&
           (i + word.size() < sql.size() && sql[i + word.size()] == '(');
}

}  // namespace

std::string ToDialect(const std::string& sql, bool postgres, std::vector<std::string>& names) {
    names.clear();
    std::string out;
    out.reserve(sql.size());
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // A colon inside a literal is thus never taken for a parameter; an unclosed quote copies
        // the rest of the text.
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
            // A repeated name reuses its first number: ":a, :b, :a" becomes "$1, $2, $1" with
            // names {a, b}.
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
            // With the loop's own increment this skips all eight letters of GREATEST; the LEAST
            // branch skips five.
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

// Parameters number on across rows: two columns and two rows give "(:p0, :p1), (:p2, :p3)".
std::string InsertStatement(const std::string& table, const std::vector<std::string>& columns,
                            size_t rows) {
    std::string sql = "INSERT INTO " + table + " (";
    for (size_t c = 0; c < columns.size(); ++c) {
        sql += (c ? ", " : "") + columns[c];
    }
    sql += ") VALUES ";
    size_t parameter = 0;
    for (size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        for (size_t c = 0; c < columns.size(); ++c) {
            sql += (c ? ", :p" : ":p") + std::to_string(parameter++);
        }
        sql += ")";
    }
    return sql;
}

}  // namespace usage
