/*
 * Reads SqlRow cells as text or numbers, and opens a target as one of two sides: text that is
 * plainly no path fails with a message, a PostgreSQL target opens through its client-library
 * address, and anything else opens as a SQLite file.
 */
#include "usage/history/database.h"

#include <cstdlib>

#include "usage/history/database_sides.h"
#include "usage/history/targets.h"

namespace usage {

const std::string& SqlRow::Text(size_t i) const {
    // A missing or null cell returns this one static string, so the reference stays valid after
    // the row is gone.
    static const std::string empty;
    return IsNull(i) ? empty : cells[i].text;
}

int64_t SqlRow::Int(size_t i) const {
    // Aggregates may come back as decimals ("12.0000"); the whole part is the value.
    return IsNull(i) ? 0 : static_cast<int64_t>(std::strtod(cells[i].text.c_str(), nullptr));
}

double SqlRow::Real(size_t i) const {
    // strtod reads the leading number only, so "12.5000" gives 12.5, and text with no number gives
    // 0.0.
    return IsNull(i) ? 0.0 : std::strtod(cells[i].text.c_str(), nullptr);
}

std::unique_ptr<Database> OpenDatabase(const std::string& target, bool read_only, Status& status,
                                       int busy_wait_ms) {
    if (IsPlainlyNoPath(target)) {
        status = Failure(Code::kFailed, SafeTarget(target) +
                                            ": neither a file's name nor a PostgreSQL address "
                                            "(postgresql://..., or host=... dbname=...)");
        // `status` already holds the reason, as the header's contract promises on failure.
        return nullptr;
    }
    return IsPostgresTarget(target) ? OpenPostgres(ClientLibraryAddress(target), status)
                                    : OpenSqlite(target, read_only, status, busy_wait_ms);
}

}  // namespace usage
