// sample_history DB FIRST_DAY DAYS [CLIENTS [SEED]]: writes a made-up usage history.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/usage/sample_history.h"
#include "usage/views/report.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: sample_history DB FIRST_DAY DAYS [CLIENTS [SEED]]\n");
        return 1;
    }
    qavtest::SampleOptions options;
    // A date that LocalDateToMs cannot read gives a negative start_ms, which is reported below
    // once status is ok.
    options.start_ms = usage::LocalDateToMs(argv[2]);
    options.days = std::atoi(argv[3]);
    // atoi gives 0 for text that is not a number, so a CLIENTS of "x" plans no requests.
    options.clients = argc > 4 ? std::atoi(argv[4]) : 12;
    options.seed = argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 1;
    usage::Status status;
    auto db = usage::OpenDatabase(argv[1], false, status);
    int64_t rows = 0;
    if (db) {
        status = qavtest::WriteSampleHistory(*db, options, rows);
    }
    // Exit 2 covers a failed open, a failed write and a FIRST_DAY that is not a date.
    if (!status.ok() || options.start_ms < 0) {
        std::fprintf(stderr, "sample_history: %s\n",
                     status.ok() ? "FIRST_DAY is not a date" : status.message.c_str());
        return 2;
    }
    std::printf("%lld request rows\n", static_cast<long long>(rows));
    return 0;
}
