#!/usr/bin/env bash
# Builds every configuration and runs every test suite: native, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, the 32-bit Windows product under Wine's 32-bit
# build (through qemu-i386), the Windows x64 build under Wine, and each fuzz target for a
# bounded time (FUZZ_SECONDS, default 60).
#
# The 32-bit lane needs root: scripts/wine32-setup.sh installs qemu-user, gcc-multilib and
# wine32:i386 and registers a machine-wide binfmt_misc rule for i386 programs. It always runs
# in CI (CI=true), where a lane that cannot run is a failure. Elsewhere it runs when this is
# root, and QAV_SKIP_WIN32=1 leaves it out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh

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
if [ "$win32_lane" = 1 ]; then
    echo "== set up the 32-bit lane"
    scripts/wine32-setup.sh
fi

# A PostgreSQL server of the tests' own for the usage history cases; without one they are
# skipped with a note, except in CI, where it must run.
pg_dir=$(mktemp -d /tmp/qav-pg.XXXXXX)
etcd_dir=$(mktemp -d /dev/shm/qav-etcd.XXXXXX 2>/dev/null || mktemp -d /tmp/qav-etcd.XXXXXX)
trap 'scripts/wine-stop.sh; QAV_WINE_LANE=32 scripts/wine-stop.sh; scripts/postgres-test-server.sh stop "$pg_dir"; scripts/etcd-test-cluster.sh stop "$etcd_dir"' EXIT
if QAV_TEST_POSTGRES=$(scripts/postgres-test-server.sh start "$pg_dir"); then
    export QAV_TEST_POSTGRES
    echo "== PostgreSQL for the tests at $QAV_TEST_POSTGRES"
elif [ "${CI:-}" = "true" ]; then
    echo "FAIL: the PostgreSQL server for the tests does not start"
    exit 1
else
    echo "== no PostgreSQL server for the tests: the PostgreSQL cases are skipped"
fi
# An etcd cluster of three members for the seat pool's cases; required in CI as above.
if QAV_TEST_ETCD=$(scripts/etcd-test-cluster.sh start "$etcd_dir"); then
    export QAV_TEST_ETCD
    echo "== etcd for the tests at $QAV_TEST_ETCD"
elif [ "${CI:-}" = "true" ]; then
    echo "FAIL: the etcd cluster for the tests does not start"
    exit 1
else
    echo "== no etcd cluster for the tests: the seat pool's cluster cases are skipped"
fi
for preset in linux linux-asan linux-tsan win32 win64; do
    echo "== build $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
file build/win32/service/QavlinServer.exe build/win64/service/QavlinServer.exe
ls -l build/win32/QavlinServer-*-x86.msi
tests=(linux linux-asan linux-tsan win64)
[ "$win32_lane" = 1 ] && tests+=(win32)
status=0
for preset in "${tests[@]}"; do
    echo "== test $preset"
    timeout 1800 ctest --preset "$preset" || status=1
done
# Once more in an order of their own, so that no test leans on another's leftovers. The seed
# is fixed for a commit and printed: QAV_SHUFFLE_SEED=N repeats a run.
seed=${QAV_SHUFFLE_SEED:-$((16#$(git rev-parse --short=6 HEAD 2>/dev/null || echo 1) % 100000 + 1))}
echo "== native suites shuffled, seed $seed"
for suite in build/linux/tests/*/*_tests build/linux/tests/*/*/*_tests; do
    if ! timeout 300 "$suite" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >build/shuffled.log 2>&1; then
        echo "FAIL $suite --gtest_shuffle --gtest_random_seed=$seed"
        tail -30 build/shuffled.log
        status=1
    fi
done
# The Debian package, from the release build: lintian, then installed, used and removed on
# this machine, and under systemd in a container; both need root (always in CI).
echo "== Debian package"
cmake --preset server >/dev/null
cmake --build --preset server
rm -f build/server/qavlin-server_*.deb build/server/qavlin-server-dbgsym_*.ddeb
cpack --preset deb >/dev/null || status=1
if [ "$(id -u)" -eq 0 ]; then
    tests/packaging/deb_test.sh build/server/qavlin-server_*.deb || status=1
    # The same package under a real systemd, in a container booted for it.
    tests/packaging/systemd_test.sh build/server/qavlin-server_*.deb || status=1
elif [ "${CI:-}" = "true" ]; then
    echo "FAIL: the Debian package test needs root"
    status=1
else
    echo "== the Debian package test is left out: it needs root"
fi
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" || status=1
exit $status
