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

free_port() {  # the first port from $1 on that nothing listens on
    local port=$1
    while grep -q ":$(printf '%04X' "$port") " /proc/net/tcp 2>/dev/null; do
        port=$((port + 1))
    done
    echo "$port"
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
    for _ in $(seq 1 100); do
        curl -fsS --max-time 1 "$url/health" 2>/dev/null | grep -q '"true"' && return 0
        sleep 0.1
    done
    echo "etcd-test-cluster: member $1 is not healthy; its log:" >&2
    tail -20 "$dir/m$1.log" >&2
    return 1
}

case $action in
start)
    mkdir -p "$dir"
    : >"$dir/clients"
    : >"$dir/peers"
    cluster=""
    port=$(free_port 23790)
    for n in 1 2 3; do
        client_port=$(free_port "$port")
        peer_port=$(free_port $((client_port + 1)))
        port=$((peer_port + 1))
        echo "http://127.0.0.1:$client_port" >>"$dir/clients"
        echo "http://127.0.0.1:$peer_port" >>"$dir/peers"
        cluster+="${cluster:+,}m$n=http://127.0.0.1:$peer_port"
    done
    echo "$cluster" >"$dir/cluster"
    for n in 1 2 3; do start_member "$n" new; done
    for n in 1 2 3; do wait_healthy "$n"; done
    paste -sd, "$dir/clients"
    ;;
stop)
    for n in 1 2 3; do
        [ -f "$dir/m$n.pid" ] && kill -9 "$(cat "$dir/m$n.pid")" 2>/dev/null || true
    done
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
