#!/usr/bin/env bash
# Builds the four configurations and runs every test suite: native, sanitizers, and the
# Windows x64 build under Wine. The Windows x86 product is built (it cannot run here).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh
trap 'scripts/wine-stop.sh' EXIT
for preset in linux linux-asan win32 win64; do
    echo "== build $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
file build/win32/service/QavlinServer.exe build/win64/service/QavlinServer.exe
status=0
for preset in linux linux-asan win64; do
    echo "== test $preset"
    ctest --preset "$preset" || status=1
done
exit $status
