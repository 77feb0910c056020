#!/usr/bin/env bash
# Builds every configuration and runs every test suite: native, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the 32-bit Windows product under Wine's 32-bit
# build (through qemu-i386), the Windows x64 build under Wine, the native suites once more in
# a shuffled order, the Debian package on this machine and under systemd in a container, and
# each fuzz target for a bounded time (FUZZ_SECONDS, default 20, two at a time).
#
# A lane's tests mostly wait (on servers, timers, Wine), while a build keeps both cores busy,
# so each lane's tests run beside the next configuration's build, which runs at a lower
# priority; a lane whose tests are still running is waited for before the next one starts.
# Every phase says how long it took, and the last line says how long all of them took; the
# same lines go to build/test-times.txt.
#
# The 32-bit lane needs root: scripts/wine32-setup.sh installs qemu-user, gcc-multilib and
# wine32:i386 and registers a machine-wide binfmt_misc rule for i386 programs. It always runs
# in CI (CI=true), where a lane that cannot run is a failure. Elsewhere it runs when this is
# root, and QAV_SKIP_WIN32=1 leaves it out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
began=$(date +%s)
mkdir -p build/logs
times=build/test-times.txt
: >"$times"
status=0

# `timed NAME COMMAND...`: runs COMMAND as the phase NAME and says how long it took.
timed() {
    local name=$1 from rc=0 line
    shift
    from=$(date +%s)
    echo "== $name"
    "$@" || rc=$?
    line="phase $name: $(($(date +%s) - from)) s"
    [ "$rc" -eq 0 ] || line+=" (failed)"
    echo "$line"
    echo "$line" >>"$times"
    return "$rc"
}

# `beside NAME COMMAND...` runs a phase in the background, its output kept in build/logs;
# `await NAME` waits for it and shows that output. A failed phase fails the run.
declare -A running=()
beside() {
    local name=$1
    shift
    timed "$name" "$@" >"build/logs/$name.log" 2>&1 &
    running[$name]=$!
}
await() {
    local rc=0
    wait "${running[$1]}" || rc=$?
    unset "running[$1]"
    cat "build/logs/$1.log"
    [ "$rc" -eq 0 ] || status=1
}
# A phase in the foreground whose failure fails the run but does not stop it.
phase() { timed "$@" || status=1; }

# Builds run at the tests' own priority: lowered, they would starve on a shared machine whose
# other work runs at the normal one (a compiler at nice 10 beside two busy loops gets a tenth of
# a core), and the tests beside them wait on events, never on a time.
build() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$@"
}
lane() { timeout 2700 ctest --preset "$1"; }

win32_lane=0
if [ "${CI:-}" = "true" ]; then
    win32_lane=1
elif [ "${QAV_SKIP_WIN32:-0}" = "1" ]; then
    echo "== the 32-bit lane is left out (QAV_SKIP_WIN32=1)"
elif [ "$(id -u)" -ne 0 ]; then
    echo "== the 32-bit lane is left out: it needs root (see scripts/wine32-setup.sh)"
else
    win32_lane=1
fi
root=0
[ "$(id -u)" -eq 0 ] && root=1

pg_dir=$(mktemp -d /tmp/qav-pg.XXXXXX)
etcd_dir=$(mktemp -d /dev/shm/qav-etcd.XXXXXX 2>/dev/null || mktemp -d /tmp/qav-etcd.XXXXXX)
cleanup() {
    local pid
    for pid in "${running[@]}"; do kill -- "$pid" 2>/dev/null || true; done
    scripts/wine-stop.sh
    QAV_WINE_LANE=32 scripts/wine-stop.sh
    scripts/postgres-test-server.sh stop "$pg_dir"
    scripts/etcd-test-cluster.sh stop "$etcd_dir"
}
trap cleanup EXIT

# What the builds and tests need: packages, the 32-bit lane, a PostgreSQL server of the
# tests' own for the usage history's cases and an etcd cluster of three members for the seat
# pool's (each skipped with a note when missing, except in CI, where both must run).
# Starts one of the tests' servers (SCRIPT start DIR) and exports where it answers as VAR.
test_server() {  # VAR WHAT SCRIPT DIR
    local where
    if where=$("$3" start "$4"); then
        export "$1=$where"
        echo "$2 for the tests at $where"
    elif [ "${CI:-}" = "true" ]; then
        echo "FAIL: $2 for the tests does not start"
        return 1
    else
        echo "no $2 for the tests: its cases are skipped"
    fi
}
servers() {
    test_server QAV_TEST_POSTGRES "the PostgreSQL server" scripts/postgres-test-server.sh "$pg_dir" &&
        test_server QAV_TEST_ETCD "the etcd cluster" scripts/etcd-test-cluster.sh "$etcd_dir"
}
set_up() {
    scripts/setup.sh
    if [ "$win32_lane" = 1 ]; then
        scripts/wine32-setup.sh
    fi
}
timed "set-up" set_up
# In this shell, so that every test lane sees the servers' addresses.
timed "test servers" servers
# The container's Debian comes from Debian's mirror: fetched while the builds run.
[ "$root" = 1 ] && beside "container system" scripts/nspawn-base.sh

# Linux: each sanitizer lane's build beside the lane before it.
timed "build linux" build linux
beside "test linux" lane linux
phase "build linux-asan" build linux-asan
await "test linux"
beside "test linux-asan" lane linux-asan
phase "build linux-tsan" build linux-tsan
await "test linux-asan"
beside "test linux-tsan" lane linux-tsan
phase "build win32" build win32
await "test linux-tsan"
file build/win32/service/QavlinServer.exe
ls -l build/win32/QavlinServer-*-x86.msi

# The 32-bit product's lane is the longest: the rest of the builds and the native checks
# that need no Wine go beside it.
[ "$win32_lane" = 1 ] && beside "test win32" lane win32
# The x64 build's programs only: its lane runs the end-to-end tests, which show what the
# 32-bit lane cannot (the 64-bit programs under Wine's service manager); the test programs
# it would build are the 32-bit lane's.
phase "build win64" build win64 --target QavlinServer qavenv qavclient qavpolicy qavusage
file build/win64/service/QavlinServer.exe
phase "build fuzz" scripts/fuzz.sh --build

# Once more in an order of their own, so that no test leans on another's leftovers. The seed
# is fixed for a commit and printed: QAV_SHUFFLE_SEED=N repeats a run.
shuffled() {
    local seed suite rc=0
    seed=${QAV_SHUFFLE_SEED:-$((16#$(git rev-parse --short=6 HEAD 2>/dev/null || echo 1) % 100000 + 1))}
    echo "seed $seed"
    for suite in build/linux/tests/*/*_tests build/linux/tests/*/*/*_tests; do
        if ! timeout 600 "$suite" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 \
            >build/logs/shuffled-suite.log 2>&1; then
            echo "FAIL $suite --gtest_shuffle --gtest_random_seed=$seed"
            tail -30 build/logs/shuffled-suite.log
            rc=1
        fi
    done
    return $rc
}
phase "native suites shuffled" shuffled

# The Debian package, made from the native build (Debian's build flags), then lintian and
# installed, used and removed on this machine; both need root (always in CI).
package() {
    rm -f build/linux/qavlin-server_*.deb build/linux/qavlin-server-dbgsym_*.ddeb
    cpack --preset deb-tested >/dev/null
    if [ "$root" = 1 ]; then
        tests/packaging/deb_test.sh build/linux/qavlin-server_*.deb
    elif [ "${CI:-}" = "true" ]; then
        echo "FAIL: the Debian package test needs root"
        return 1
    else
        echo "the Debian package test is left out: it needs root"
    fi
}
phase "debian package" package
[ "$win32_lane" = 1 ] && await "test win32"

# The same package under a real systemd, in a container booted for it, beside the x64 lane.
if [ "$root" = 1 ]; then
    await "container system"
    beside "debian package under systemd" tests/packaging/systemd_test.sh \
        build/linux/qavlin-server_*.deb
fi
phase "test win64" lane win64
[ "$root" = 1 ] && await "debian package under systemd"

phase "fuzz" scripts/fuzz.sh "${FUZZ_SECONDS:-20}" 2

line="all phases: $(($(date +%s) - began)) s"
echo "$line"
echo "$line" >>"$times"
exit $status
