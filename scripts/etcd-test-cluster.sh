#!/usr/bin/env bash
# A throwaway etcd cluster of three members for the tests, on 127.0.0.1 only, its data in a
# folder of its own (give one on a tmpfs for speed).
#   scripts/etcd-test-cluster.sh start DIR        prints the client endpoints, comma-separated
#   scripts/etcd-test-cluster.sh stop DIR
#   scripts/etcd-test-cluster.sh kill DIR N       stops member N (1-3) hard, as a power cut
#   scripts/etcd-test-cluster.sh revive DIR N     starts member N again on its data
set -euo pipefail
action=$1
dir=$2
command -v etcd >/dev/null || { echo "etcd-test-cluster: etcd is not installed" >&2; exit 1; }

# Ports of the clusters that exist on this machine, each a file naming its cluster's folder:
# a member that is down for a while keeps its ports, so that another cluster started
# meanwhile (tests run side by side) cannot take them from under its revival.
claims=${TMPDIR:-/tmp}/qav-etcd-ports

claimed() {  # PORT: another cluster that still exists holds it
    local owner
    owner=$(cat "$claims/$1" 2>/dev/null) || return 1
    [ -d "$owner" ]
}

free_port() {  # the first port from $1 that nothing listens on and no cluster holds
    local port=$1
    while grep -q ":$(printf '%04X' "$port") " /proc/net/tcp 2>/dev/null || claimed "$port"; do
        port=$((port + 1))
    done
    echo "$port" && echo "$dir" >"$claims/$port"
}

start_member() {  # N [new|existing]
    local n=$1 state=$2
    local client peer cluster
    client=$(sed -n "${n}p" "$dir/clients")
    peer=$(sed -n "${n}p" "$dir/peers")
    cluster=$(cat "$dir/cluster")
    # A short heartbeat and election make a lost member's loss quick to see on loopback.
    etcd --name "m$n" --data-dir "$dir/m$n" \
        --listen-client-urls "$client" --advertise-client-urls "$client" \
        --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
        --initial-cluster "$cluster" --initial-cluster-state "$state" \
        --initial-cluster-token qavlin-test --heartbeat-interval 50 --election-timeout 500 \
        >"$dir/m$n.log" 2>&1 &
    echo $! >"$dir/m$n.pid"
}

wait_healthy() {  # member N answers /health with true
    local url
    url=$(sed -n "${1}p" "$dir/clients")
    # A minute: a member elected on a busy machine may take many times its usual second.
    for _ in $(seq 1 600); do
        curl -fsS --max-time 1 "$url/health" 2>/dev/null | grep -q '"true"' && return 0
        sleep 0.1
    done
    echo "etcd-test-cluster: member $1 is not healthy; its log:" >&2
    tail -20 "$dir/m$1.log" >&2
    return 1
}

case $action in
start)
    mkdir -p "$dir" "$claims"
    dir=$(cd "$dir" && pwd)
    # One cluster chooses its ports at a time.
    exec 9>"$claims/.lock"
    flock 9
    : >"$dir/clients"
    : >"$dir/peers"
    cluster=""
    port=23790
    for n in 1 2 3; do
        client_port=$(free_port "$port")
        peer_port=$(free_port $((client_port + 1)))
        port=$((peer_port + 1))
        echo "http://127.0.0.1:$client_port" >>"$dir/clients"
        echo "http://127.0.0.1:$peer_port" >>"$dir/peers"
        cluster+="${cluster:+,}m$n=http://127.0.0.1:$peer_port"
    done
    echo "$cluster" >"$dir/cluster"
    exec 9>&-
    for n in 1 2 3; do start_member "$n" new; done
    for n in 1 2 3; do wait_healthy "$n"; done
    paste -sd, "$dir/clients"
    ;;
stop)
    for n in 1 2 3; do
        [ -f "$dir/m$n.pid" ] && kill -9 "$(cat "$dir/m$n.pid")" 2>/dev/null || true
    done
    [ -d "$dir" ] && dir=$(cd "$dir" && pwd)
    grep -lxF "$dir" "$claims"/* 2>/dev/null | xargs -r rm -f
    rm -rf "$dir"
    ;;
kill)
    kill -9 "$(cat "$dir/m$3.pid")" 2>/dev/null || true
    ;;
revive)
    start_member "$3" existing
    ;;
*)
    echo "usage: $0 start|stop DIR, or kill|revive DIR N" >&2
    exit 1
    ;;
esac
