// A made-up but lifelike usage history, for the report's browser test, the sample report in
// the documents and the report benchmark: an office whose people take seats in the morning
// and give them back during the day, retry when refused, mistype a name now and then, and a
// server that is started again every Monday at 03:00.
#pragma once

#include <cstdint>
#include <string>

#include "usage/history/database.h"

namespace qavtest {

struct SampleOptions {
    int64_t start_ms = 0;  // a local midnight
    int days = 28;
    int clients = 12;
    uint32_t seed = 1;
    std::string server = "office";
};

// Writes the history into `db` (created when empty); `rows` gets the number of request rows.
usage::Status WriteSampleHistory(usage::Database& db, const SampleOptions& options, int64_t& rows);

}  // namespace qavtest
