// Loading model files of growing size, and seat operations against the loaded table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "store/read_license.h"

namespace {

std::string ModelName(int i) {
    return "MODEL" + std::to_string(i);
}

// One model file per size, written once per run.
const std::string& ModelFilePath(int models) {
    // Paths are kept per size for the whole run, so each file is written once and later calls with
    // the same size reuse it.
    static std::map<int, std::string> paths;
    auto found = paths.find(models);
    if (found != paths.end()) {
        return found->second;
    }
    const std::string path = "/tmp/qav_bench_" + std::to_string(models) + ".lic";
    FILE* out = std::fopen(path.c_str(), "w");
    std::fprintf(out, "! generated for the benchmark\nSERVER benchhost ANY 7000\n");
    for (int i = 0; i < models; ++i) {
        // Seat counts cycle through 5..11: model 0 gets 5, model 6 gets 11, model 7 gets 5 again.
        std::fprintf(out, "INCREMENT MODEL=%s VER=1.0 CK=%d\n", ModelName(i).c_str(), 5 + i % 7);
    }
    std::fclose(out);
    // The reference points into the map, whose nodes stay in place as other sizes are added, so it
    // stays valid for the caller.
    return paths.emplace(models, path).first->second;
}

// The server line comes first in the file, so ReadServer runs before ReadModels on the same open
// file; the store is marked loaded only after both.
void Load(CReadLicense& store, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    store.ReadServer(file);
    store.ReadModels(file);
    std::fclose(file);
    store.SetLoaded(true);
}

void BM_LoadModelFile(benchmark::State& state) {
    const int models = static_cast<int>(state.range(0));
    const std::string& path = ModelFilePath(models);
    for (auto _ : state) {
        CReadLicense store;
        Load(store, path);
        benchmark::DoNotOptimize(store.GetModelCount());
    }
    // Items are models read, so the rate is models loaded per second across the three sizes.
    state.SetItemsProcessed(state.iterations() * models);
}
BENCHMARK(BM_LoadModelFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TakeAndGiveBack(benchmark::State& state) {
    const int models = static_cast<int>(state.range(0));
    CReadLicense store;
    Load(store, ModelFilePath(models));
    // Names spread over the whole table, so a scan would show as growth with the size.
    std::string names[64];
    for (int i = 0; i < 64; ++i) {
        // Indexes step by 7919 modulo the size; with 1000 models, i=1 gives MODEL919 and i=2 gives
        // MODEL838.
        names[i] = ModelName((i * 7919) % models);
    }
    int i = 0;
    for (auto _ : state) {
        // The & 63 mask cycles through the 64 names without a bounds check on the counter.
        const std::string& name = names[i++ & 63];
        // A take followed by its give-back leaves the model's count as it was, so every iteration
        // meets the same state.
        benchmark::DoNotOptimize(store.ApplySeat(name));
        benchmark::DoNotOptimize(store.ReleaseSeat(name));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TakeAndGiveBack)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
