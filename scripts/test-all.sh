#!/usr/bin/env bash
# Builds every configuration and runs every test suite: native, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the Windows x64 build under Wine, and each fuzz
# target for a bounded time (FUZZ_SECONDS, default 60). The Windows x86 product is built (it
# cannot run here).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
trap 'scripts/wine-stop.sh' EXIT
for preset in linux linux-asan linux-tsan win32 win64; do
    echo "== build $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
file build/win32/service/QavlinServer.exe build/win64/service/QavlinServer.exe
status=0
for preset in linux linux-asan linux-tsan win64; do
    echo "== test $preset"
    ctest --preset "$preset" || status=1
done
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" || status=1
exit $status
