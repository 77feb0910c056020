#!/usr/bin/env bash
# The seat pool's figures, with a three-member etcd cluster on this machine: takes per
# second through one pool server and through three at once, against one server without a
# pool in the same run; the latency of a take; how long a dead server's seats take to come
# back; how long a take waits when etcd has no quorum. Once with etcd's data on disk, once
# on a tmpfs. Then the long fault run (tests/pool/fault_run.py) for FAULT_SECONDS.
# Usage: bench/pool_bench.sh [SECONDS_EACH=10] [THREADS=8] [FAULT_SECONDS=300]
# Needs the linux preset's build (cmake --preset linux && cmake --build --preset linux).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-10}
threads=${2:-8}
fault_seconds=${3:-300}
build=$PWD/build/linux
server=$build/service/QavlinServer
qavenv=$build/tools/qavenv
client=$build/tools/qavclient
load=$build/bench/pool_load
work=$(mktemp -d /tmp/qav-pool-bench.XXXXXX)
etcd_dir=""
pid_of() {  # the server process of root $1
    local pid
    for pid in $(pgrep -x QavlinServer); do
        { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "QAVLIN_ROOT=$work/$1" && echo "$pid"
    done
}
# Every server this run started: each is in a root folder of its own under $work.
stop_servers() {
    local root pid
    for root in "$work"/*/; do
        [ -d "$root" ] || continue
        root=${root%/}
        QAVLIN_ROOT=$root "$server" -remove >/dev/null 2>&1 || true
        for pid in $(pid_of "$(basename "$root")"); do kill -9 "$pid" 2>/dev/null || true; done
        rm -rf "$root"
    done
}
cleanup() {
    stop_servers
    [ -n "$etcd_dir" ] && scripts/etcd-test-cluster.sh stop "$etcd_dir"
    rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }
now_ms() { date +%s%3N; }

# A server of its own root on a free port; POOL empty for none. Prints the port.
serve() {
    local root=$work/$1 port
    port=$(free_port)
    mkdir -p "$root"
    printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=100000\nINCREMENT MODEL=ONE CK=1\n' "$port" >"$root/models.lic"
    QAVLIN_ROOT=$root "$qavenv" set QAV_LIN_LICENSE "$root/models.lic"
    QAVLIN_ROOT=$root "$qavenv" set QAV_LIN_LOGFILE "$root/activity.log"
    [ -n "$2" ] && QAVLIN_ROOT=$root "$qavenv" set QAV_LIN_POOL "$2"
    QAVLIN_ROOT=$root "$server" -install >/dev/null
    QAVLIN_ROOT=$root "$server" -start >/dev/null
    for _ in $(seq 1 50); do listening "$port" && break; sleep 0.1; done
    echo "$port"
}
for where in disk tmpfs; do
    if [ "$where" = tmpfs ]; then
        etcd_dir=$(mktemp -d /dev/shm/qav-pool-bench.XXXXXX)
    else
        etcd_dir=$(mktemp -d /var/tmp/qav-pool-bench.XXXXXX)
    fi
    endpoints=$(scripts/etcd-test-cluster.sh start "$etcd_dir")
    echo "== etcd's data on $where ($etcd_dir)"
    alone=$(serve "alone-$where" "")
    p1=$(serve "a-$where" "bench@$endpoints")
    p2=$(serve "b-$where" "bench@$endpoints")
    p3=$(serve "c-$where" "bench@$endpoints")
    printf '%-26s' "no pool, one server:";     "$load" "$seconds" "$threads" "$alone"
    printf '%-26s' "pool, through one server:"; "$load" "$seconds" "$threads" "$p1"
    printf '%-26s' "pool, through three:";     "$load" "$seconds" "$threads" "$p1" "$p2" "$p3"
    printf '%-26s' "no pool, again:";          "$load" "$seconds" "$threads" "$alone"

    # A dead server's seat: held through a, which is killed; how long until b can take it.
    "$client" 127.0.0.1 "$p1" take ONE >/dev/null || true
    kill -9 $(pid_of "a-$where")
    begin=$(now_ms)
    while [ "$("$client" 127.0.0.1 "$p2" take ONE)" != "take ONE: granted" ]; do
        [ $(($(now_ms) - begin)) -gt 20000 ] && break
        sleep 0.05
    done
    echo "a dead server's seat came back after $(($(now_ms) - begin)) ms"
    "$client" 127.0.0.1 "$p2" give ONE >/dev/null || true

    # No quorum: two members down; how long a take waits for its refusal.
    scripts/etcd-test-cluster.sh kill "$etcd_dir" 1
    scripts/etcd-test-cluster.sh kill "$etcd_dir" 2
    sleep 1
    begin=$(now_ms)
    answer=$("$client" 127.0.0.1 "$p2" take ONE || true)
    echo "no quorum: \"$answer\" after $(($(now_ms) - begin)) ms"
    begin=$(now_ms)
    answer=$("$client" 127.0.0.1 "$p2" take ONE || true)
    echo "no quorum, the next take: \"$answer\" after $(($(now_ms) - begin)) ms"
    stop_servers
    scripts/etcd-test-cluster.sh stop "$etcd_dir"
    etcd_dir=""
done

echo "== the fault run, $fault_seconds s"
python3 tests/pool/fault_run.py "$build" . "$fault_seconds" 24
