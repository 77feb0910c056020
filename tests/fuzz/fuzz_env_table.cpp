// The Linux machine environment table file: any bytes in; a table that reads is written
// back and reads again as the same table, and the lookup that reads use agrees with the
// whole parse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/env_table_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    platform::EnvTable table;
    std::string value;
    if (!platform::ParseEnvTable(text, table)) {
        if (!table.empty() || platform::LookupEnvTable(text, "A", value) != -1) {
            std::abort();  // a damaged file reads as no table at all
        }
        return 0;
    }
    for (const auto& entry : table) {
        const int index = platform::FindEnvEntry(table, entry.first);
        if (entry.first.empty() || index < 0 ||
            platform::LookupEnvTable(text, entry.first, value) != 1 ||
            value != table[index].second) {
            std::abort();
        }
    }
    platform::EnvTable again;
    if (!platform::ParseEnvTable(platform::FormatEnvTable(table), again) || again != table) {
        std::abort();
    }
    return 0;
}
