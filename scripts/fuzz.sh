#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time (default 60 s), starting from the
# seed corpus in tests/fuzz/corpus and the kept crash cases in tests/fuzz/regressions.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=build/fuzz/run
mkdir -p "$work"
status=0
for target in fuzz_model_file fuzz_request fuzz_codec fuzz_env_table fuzz_activity_log \
    fuzz_log_round_trip fuzz_policy fuzz_http_request fuzz_etcd_answer; do
    corpus=$work/corpus/$target
    mkdir -p "$corpus" "$work/artifacts"
    cp -n tests/fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
    regressions=()
    [ -d tests/fuzz/regressions/$target ] && regressions=(tests/fuzz/regressions/$target)
    echo "== fuzz $target for ${seconds}s"
    if ! build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
        "$corpus" "${regressions[@]}" >"$work/$target.log" 2>&1; then
        echo "FAIL $target (see $work/$target.log and $work/artifacts)"
        tail -30 "$work/$target.log"
        status=1
    else
        grep -E "stat::number_of_executed_units|cov:" "$work/$target.log" | tail -2
    fi
done
exit $status
