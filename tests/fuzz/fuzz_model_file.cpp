// A whole model file in, the store out; then seat operations named by the input's bytes.
// Checks: every count stays within 0 <= free <= seats, and every name has one record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/read_license.h"

namespace {

void CheckTable(const CReadLicense& store) {
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        if (store.FindModel(name) != i) {
            std::abort();  // a name with two records
        }
        const auto seats = static_cast<uint32_t>(store.GetSeatCount(name));
        const auto free = static_cast<uint32_t>(store.GetAvailable(name));
        if (free > seats) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (file == nullptr) {
        return 0;
    }
    CReadLicense store;
    const int server = store.ReadServer(file);
    store.ReadModels(file);
    std::fclose(file);
    if (server < -1 || server > 1) {
        std::abort();
    }
    CheckTable(store);
    const int models = store.GetModelCount();
    for (size_t i = 0; models > 0 && i < size && i < 256; ++i) {
        std::string name;
        store.GetModelName(data[i] % models, name);
        const int result = data[i] & 0x80 ? store.ApplySeat(name) : store.ReleaseSeat(name);
        if (result != 1 && result != -1) {
            std::abort();
        }
    }
    CheckTable(store);
    return 0;
}
