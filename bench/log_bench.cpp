// One request's log entry with machine-variable tables of growing size: the path lookup
// reads the whole table before every entry, so its cost must grow with the table linearly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/machine_env.h"
#include "server/activity_log.h"
#include "server/request.h"
#include "store/read_license.h"

namespace {

const std::string kRoot = "/tmp/qav_log_bench";

// A table of `variables` others plus the log path, written as the stand-in writes it.
void PrepareTable(int variables) {
    setenv("QAVLIN_ROOT", kRoot.c_str(), 1);
    std::remove((kRoot + "/machine-env").c_str());
    std::string table = "# generated for the benchmark\n";
    for (int i = 0; i < variables; ++i) {
        table += "BENCH_VARIABLE_" + std::to_string(i) + "=/srv/some/path/value" +
                 std::to_string(i) + "\n";
    }
    std::system(("mkdir -p " + kRoot).c_str());
    FILE* out = std::fopen((kRoot + "/machine-env").c_str(), "w");
    std::fputs(table.c_str(), out);
    std::fclose(out);
    if (SetMachineEnvVar("QAV_LIN_LOGFILE", kRoot + "/activity.log") != 0) {
        std::fprintf(stderr, "log_bench: the table cannot be written\n");
        std::exit(1);
    }
}

void BM_RequestWithVariableTable(benchmark::State& state) {
    PrepareTable(static_cast<int>(state.range(0)));
    _Model model;
    model.strName = "CAM";
    model.nSeatCount = model.nAvailable = 1u << 30;
    CReadLicense store;
    store.AddModel(model);
    const std::string request = "+0123456789CAM";
    for (auto _ : state) {
        const RequestOutcome outcome = HandleRequest(store, request);
        WriteRequestLog("127.0.0.1", outcome.model, outcome.command, outcome.success);
    }
    state.SetItemsProcessed(state.iterations());
    FILE* log = std::fopen((kRoot + "/activity.log").c_str(), "r");
    if (log == nullptr) {
        state.SkipWithError("nothing was logged");
    } else {
        std::fclose(log);
    }
    std::remove((kRoot + "/activity.log").c_str());
}
BENCHMARK(BM_RequestWithVariableTable)->Arg(2)->Arg(1000)->Arg(10000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
