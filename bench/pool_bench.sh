#!/usr/bin/env bash
# The seat pool's figures, with a three-member etcd cluster on this machine, side by side in
# one run: takes per second and a take's latency with no pool, through one pool server and
# through three at once; how long a dead server's seat takes to come back, alone and when
# the etcd leader dies with it (a new leader renews every lease); how long a take waits for
# its refusal when etcd has no quorum, the first and the ones after it. Once with etcd's data
# on disk, once on a tmpfs. Then the long fault run (tests/pool/fault_run.py) for
# FAULT_SECONDS (0: none).
# Usage: bench/pool_bench.sh [SECONDS_EACH=10] [THREADS=8] [FAULT_SECONDS=300]
# Needs the linux preset's build (cmake --preset linux && cmake --build --preset linux), or
# another build's programs in QAV_BENCH_BUILD (service/QavlinServer, tools/qavenv,
# tools/qavclient, bench/pool_load), to set figures of two builds side by side.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-10}
threads=${2:-8}
fault_seconds=${3:-300}
build=${QAV_BENCH_BUILD:-$PWD/build/linux}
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
# The member (1-3) that leads the cluster now.
leader() {
    python3 - "$1" <<'EOF'
import json, sys, urllib.request
for n, url in enumerate(sys.argv[1].split(","), 1):
    try:
        with urllib.request.urlopen(url + "/v3/maintenance/status", b"{}", timeout=2) as answer:
            status = json.load(answer)
    except OSError:
        continue
    if status.get("leader") == status.get("header", {}).get("member_id"):
        print(n)
        break
EOF
}
# Asks server port $1 to take ONE until it is granted; prints the milliseconds from $2.
until_granted() {
    while [ "$("$client" 127.0.0.1 "$1" take ONE)" != "take ONE: granted" ]; do
        [ $(($(now_ms) - $2)) -gt 30000 ] && break
        sleep 0.05
    done
    echo $(($(now_ms) - $2))
}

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
declare -A figure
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
    for run in "no pool|$alone" "one server|$p1" "three servers|$p1 $p2 $p3" "no pool, again|$alone"; do
        # shellcheck disable=SC2086
        figure[$where,${run%%|*}]=$("$load" "$seconds" "$threads" ${run#*|})
        printf '%-26s%s\n' "${run%%|*}:" "${figure[$where,${run%%|*}]}"
    done

    # A dead server's seat: held through a, which is killed; how long until b can take it.
    "$client" 127.0.0.1 "$p1" take ONE >/dev/null || true
    kill -9 $(pid_of "a-$where")
    figure[$where,killed]=$(until_granted "$p2" "$(now_ms)")
    echo "a dead server's seat came back after ${figure[$where,killed]} ms"
    "$client" 127.0.0.1 "$p2" give ONE >/dev/null || true

    # The same, with the etcd leader dying at once: the new leader renews every lease.
    "$client" 127.0.0.1 "$p3" take ONE >/dev/null || true
    chief=$(leader "$endpoints")
    begin=$(now_ms)
    kill -9 $(pid_of "c-$where")
    scripts/etcd-test-cluster.sh kill "$etcd_dir" "$chief"
    figure[$where,killed_leader]=$(until_granted "$p2" "$begin")
    echo "a dead server's seat, with the leader (member $chief) killed too, came back after ${figure[$where,killed_leader]} ms"
    "$client" 127.0.0.1 "$p2" give ONE >/dev/null || true
    scripts/etcd-test-cluster.sh revive "$etcd_dir" "$chief"
    sleep 2

    # No quorum: two members down; how long a take waits for its refusal, the first and the
    # five after it (refused at once while the pool is known not to decide).
    down=$(( chief == 3 ? 1 : 3 ))
    scripts/etcd-test-cluster.sh kill "$etcd_dir" "$down"
    scripts/etcd-test-cluster.sh kill "$etcd_dir" $(( down == 2 ? 1 : 2 ))
    sleep 1
    begin=$(now_ms)
    answer=$("$client" 127.0.0.1 "$p2" take ONE || true)
    figure[$where,no_quorum]=$(($(now_ms) - begin))
    echo "no quorum: \"$answer\" after ${figure[$where,no_quorum]} ms"
    slowest=0
    for _ in 1 2 3 4 5; do
        begin=$(now_ms)
        answer=$("$client" 127.0.0.1 "$p2" take ONE || true)
        took=$(($(now_ms) - begin))
        [ "$took" -gt "$slowest" ] && slowest=$took
    done
    figure[$where,no_quorum_next]=$slowest
    echo "no quorum, the five takes after it: \"$answer\", the slowest after $slowest ms"
    stop_servers
    scripts/etcd-test-cluster.sh stop "$etcd_dir"
    etcd_dir=""
done

echo
echo "== side by side (etcd's data on disk | on a tmpfs)"
for run in "no pool" "one server" "three servers" "no pool, again"; do
    printf '%-16s %s\n%-16s %s\n' "$run" "${figure[disk,$run]}" "" "${figure[tmpfs,$run]}"
done
printf '%-52s %6s ms | %6s ms\n' \
    "a killed server's seat back after" "${figure[disk,killed]}" "${figure[tmpfs,killed]}" \
    "the same, the etcd leader killed with it" "${figure[disk,killed_leader]}" "${figure[tmpfs,killed_leader]}" \
    "no quorum: the first take refused after" "${figure[disk,no_quorum]}" "${figure[tmpfs,no_quorum]}" \
    "no quorum: the next five, the slowest refused after" "${figure[disk,no_quorum_next]}" "${figure[tmpfs,no_quorum_next]}"

if [ "$fault_seconds" -gt 0 ]; then
    echo "== the fault run, $fault_seconds s"
    python3 tests/pool/fault_run.py "$build" . "$fault_seconds" 24
fi
