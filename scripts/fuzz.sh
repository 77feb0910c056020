#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time (default 60 s), starting from the
# seed corpus in tests/fuzz/corpus and the kept crash cases in tests/fuzz/regressions.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET [TARGETS_AT_ONCE]]
#        scripts/fuzz.sh --build     only builds them
# The test command runs them shorter, two at a time (FUZZ_SECONDS there); a minute each, one
# after another, is the longer search for a session of its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
[ "${1:-}" = "--build" ] && exit 0
seconds=${1:-60}
at_once=${2:-1}
work=build/fuzz/run
mkdir -p "$work/artifacts"

# Runs one target into its log; its output is shown when it ends.
fuzz() {
    local target=$1 corpus=$work/corpus/$1
    local regressions=()
    mkdir -p "$corpus"
    cp -n tests/fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
    [ -d tests/fuzz/regressions/$target ] && regressions=(tests/fuzz/regressions/$target)
    build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
        "$corpus" "${regressions[@]}" >"$work/$target.log" 2>&1
}

# Says how one finished target went; false when it found a fault.
report() {
    local target=$1 rc=$2
    echo "== fuzz $target for ${seconds}s"
    if [ "$rc" -ne 0 ]; then
        echo "FAIL $target (see $work/$target.log and $work/artifacts)"
        tail -30 "$work/$target.log"
        return 1
    fi
    grep -E "stat::number_of_executed_units|cov:" "$work/$target.log" | tail -2
}

targets=(fuzz_model_file fuzz_request fuzz_codec fuzz_env_table fuzz_activity_log
    fuzz_log_round_trip fuzz_policy fuzz_http_request fuzz_etcd_answer)
status=0
for ((first = 0; first < ${#targets[@]}; first += at_once)); do
    batch=("${targets[@]:first:at_once}")
    pids=()
    for target in "${batch[@]}"; do
        fuzz "$target" &
        pids+=($!)
    done
    for i in "${!batch[@]}"; do
        rc=0
        wait "${pids[$i]}" || rc=$?
        report "${batch[$i]}" "$rc" || status=1
    done
done
exit $status
