// The Linux machine environment table file: any bytes in; a table that reads is written
// back and reads again as the same table.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/env_table_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::EnvTable table;
    if (!platform::ParseEnvTable(std::string(reinterpret_cast<const char*>(data), size), table)) {
        if (!table.empty()) {
            std::abort();  // a damaged file reads as no table at all
        }
        return 0;
    }
    for (const auto& entry : table) {
        if (entry.first.empty() || platform::FindEnvEntry(table, entry.first) < 0) {
            std::abort();
        }
    }
    platform::EnvTable again;
    if (!platform::ParseEnvTable(platform::FormatEnvTable(table), again) || again != table) {
        std::abort();
    }
    return 0;
}
