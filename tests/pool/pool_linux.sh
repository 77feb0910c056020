#!/usr/bin/env bash
# The seat pool end to end on Linux: a real etcd cluster of three members on loopback, three
# real servers (each its own root, port and activity log) in one pool, and real clients.
# A take and a give-back at any server, a server killed, one paused past its lease and one
# stopped, etcd members lost and brought back, and a setting that cannot be used.
# Usage: pool_linux.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
server=$build/service/QavlinServer
qavenv=$build/tools/qavenv
client=$build/tools/qavclient
work=$(mktemp -d /tmp/qav-pool.XXXXXX)
etcd_dir=$(mktemp -d /dev/shm/qav-pool-etcd.XXXXXX 2>/dev/null || mktemp -d /tmp/qav-pool-etcd.XXXXXX)
serve_pid=
cleanup() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
    for s in a b c; do
        [ -d "$work/$s" ] || continue
        kill -CONT $(pids "$s") 2>/dev/null
        QAVLIN_ROOT=$work/$s "$server" -remove >/dev/null 2>&1
        pids "$s" | xargs -r kill -9 2>/dev/null
    done
    "$src/scripts/etcd-test-cluster.sh" stop "$etcd_dir"
    rm -rf "$work"
}
trap cleanup EXIT

pids() {  # the live server processes of root $1
    local pid
    for pid in $(pgrep -x QavlinServer); do
        grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && continue
        [ "$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -cx "QAVLIN_ROOT=$work/$1")" -gt 0 ] &&
            echo "$pid"
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }
now_ms() { date +%s%3N; }

endpoints=$("$src/scripts/etcd-test-cluster.sh" start "$etcd_dir") || { echo "FAIL etcd does not start"; exit 1; }
declare -A port
setup() {  # root NAME, seats of CAM, pool setting
    local root=$work/$1
    mkdir -p "$root"
    port[$1]=$(free_port)
    printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=%s\nINCREMENT MODEL=CAE CK=1\n' \
        "${port[$1]}" "$2" >"$root/models.lic"
    QAVLIN_ROOT=$root "$qavenv" set QAV_LIN_LICENSE "$root/models.lic"
    QAVLIN_ROOT=$root "$qavenv" set QAV_LIN_LOGFILE "$root/activity.log"
    QAVLIN_ROOT=$root "$qavenv" set QAV_LIN_POOL "$3"
    QAVLIN_ROOT=$root "$server" -install >/dev/null
}
start() {
    QAVLIN_ROOT=$work/$1 "$server" -start >/dev/null
    eventually listening "${port[$1]}"
}
# server, take|give, model. The client waits as long as the test's patience for its answer
# (its own default, 5 s, is a bound a server that asks a loaded etcd could pass).
ask() { "$client" 127.0.0.1 "${port[$1]}" "$2" "$3" $((patience * 1000)) 2>&1; }
events() { cut -f6 "$work/$1/events.log" 2>/dev/null | grep -c -- "$2"; }
# `until_answer SERVER VERB MODEL ANSWER`: asks again and again, 0.1 s apart, until the answer
# is ANSWER; prints the milliseconds it took (a figure, not a check: bench/pool_bench.sh
# measures it), or "never" when the test's patience ran out first.
until_answer() {
    local begin deadline=$((SECONDS + patience))
    begin=$(now_ms)
    until [ "$(ask "$1" "$2" "$3")" = "$4" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo never; return; }
        sleep 0.1
    done
    echo $(($(now_ms) - begin))
}

setup a 3 "office@$endpoints"
setup b 3 "office@$endpoints"
setup c 3 "office@$endpoints"
for s in a b c; do start $s; done

# 1. One pool of three seats across the three servers.
check "a takes" "take CAM: granted" "$(ask a take CAM)"
check "b takes" "take CAM: granted" "$(ask b take CAM)"
check "c takes the last" "take CAM: granted" "$(ask c take CAM)"
check "a: none left in the pool" "take CAM: refused" "$(ask a take CAM)"
check "c: none left in the pool" "take CAM: refused" "$(ask c take CAM)"
check "the log line of a grant" 1 "$(grep -c "Apply.*CAM   Successed..." "$work/a/activity.log")"
check "the log line of a refusal" 1 "$(grep -c "Apply.*CAM   Failed...   " "$work/a/activity.log")"
check "joined: the event" 1 "$(events a "seats are taken from the seat pool office, kept by 3 etcd members.")"
# Give-backs are anonymous: one at c frees one of the pool's seats, whoever took it.
check "c gives back" "give CAM: granted" "$(ask c give CAM)"
check "c gives back one another server holds" "give CAM: granted" "$(ask c give CAM)"
check "b takes again" "take CAM: granted" "$(ask b take CAM)"
check "a model no server holds" "take NONE: refused" "$(ask b take NONE)"
# The pool as the administrator's tool reads it from etcd: three servers, two of the three
# seats held (which server's holding a give-back lowered is the pool's to choose).
usage=$build/tools/qavusage
pool_now() { QAVLIN_ROOT=$work/$1 "$usage" now --pool --service none "${@:2}"; }
check "now --pool: servers, and CAM's seats, held and free" "3 3 2 1" "$(pool_now a --json |
    python3 -c 'import json,sys; p=json.load(sys.stdin)["pool"]; m=[m for m in p["models"] if m["name"]=="CAM"][0]
print(len(p["servers"]), m["seats"], m["held"], m["free"])')"
check "now --pool: the table" 1 "$(pool_now b | grep -c '^Seat pool office (etcd revision [0-9]*): 3 servers$')"
# And as the monitoring serves it to Prometheus, read once a second on a thread of its own.
QAVLIN_ROOT=$work/a "$usage" serve --pool --listen 127.0.0.1:0 --service none --poll 100 \
    >/dev/null 2>"$work/serve.err" &
serve_pid=$!
eventually grep -qs 'answering on' "$work/serve.err"
exporter=$(sed -n 's|.*answering on http://\([0-9.:]*\)/.*|\1|p' "$work/serve.err")
metric() { curl -s "http://$exporter/metrics" | awk -v name="$1" '$1 == name {print $2}'; }
# `until_metric NAME VALUE`: the value once it is VALUE, or the last one seen.
until_metric() { settled "$2" metric "$1"; }
check "serve --pool: the servers" 3 "$(until_metric 'qavlin_pool_servers{pool="office"}' 3)"
check "serve --pool: CAM held" 2 "$(metric 'qavlin_pool_model_seats_held{pool="office",model="CAM"}')"
check "serve --pool: reachable" 1 "$(metric 'qavlin_pool_reachable{pool="office"}')"
# Server a refused one take while its own table had seats free: the pool's refusal, not its
# policy's.
check "serve: the pool's refusal has a reason of its own" "1 0" \
    "$(metric 'qavlin_model_takes_refused_total{model="CAM",reason="pool"}') $(metric 'qavlin_model_takes_refused_total{model="CAM",reason="policy"}')"
check "serve --pool: /api/now has the pool" 3 \
    "$(curl -s "http://$exporter/api/now" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pool"]["servers"]))')"
if command -v promtool >/dev/null; then
    check "serve --pool: promtool finds nothing wrong" "" \
        "$(curl -s "http://$exporter/metrics" | promtool check metrics 2>&1)"
fi

# 2. A server killed with its seat: it comes back once the server's lease ends (5 s). That it
#    comes back is checked, within the test's patience; how soon is a figure, said here and
#    measured by bench/pool_bench.sh.
check "a takes the one CAE" "take CAE: granted" "$(ask a take CAE)"
check "b: no CAE left" "take CAE: refused" "$(ask b take CAE)"
pids a | xargs -r kill -9
back=$(until_answer b take CAE "take CAE: granted")
check "a killed: its seat comes back once its lease ends" yes "$([ "$back" != never ] && echo yes)"
echo "     a killed holding a seat: it was free again after $back ms"
check "serve --pool: a left the pool holding seats" 1 \
    "$(until_metric 'qavlin_pool_servers_left_holding_seats_total{pool="office"}' 1)"

# 3. A server paused past its lease: it answers no take from what it held before, and says
#    how many seats it lost.
start a
check "b gives CAE back" "give CAE: granted" "$(ask b give CAE)"
check "c takes it" "take CAE: granted" "$(ask c take CAE)"
pids c | xargs -r kill -STOP
back=$(until_answer a take CAE "take CAE: granted")
check "c paused: its seat is free for the others" yes "$([ "$back" != never ] && echo yes)"
pids c | xargs -r kill -CONT
check "c back: no seat from what it held" "take CAE: refused" "$(ask c take CAE)"
# It tells once it finds the lease gone: at its keep-alive's next renewal, or at a write of
# its own; the refusal above needed neither (no seat was free to write for).
check "c back: the event counts the seat it lost" 1 \
    "$(settled 1 events c "the seat pool office let this server's lease expire: the 1 seats held through it were freed")"

# 3b. A server stopped by its administrator gives its seats back as it stops, not a lease's
#     time later: a take elsewhere right after the stop is granted, and the pool has two
#     servers.
check "a holds the one CAE" "take CAE: refused" "$(ask b take CAE)"
QAVLIN_ROOT=$work/a "$server" -stop >/dev/null
check "a stopped: its seat is free at once" "take CAE: granted" "$(ask b take CAE)"
check "a stopped: it left the pool" 2 "$(pool_now b --json |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["pool"]["servers"]))')"
start a

# 4. etcd members lost: one of three changes nothing; two leave no quorum, and takes are
#    refused, not left waiting (the server's own bound is 1.5 s; a client that got no answer
#    within the test's patience would say so instead); then all comes back.
check "a gives back" "give CAM: granted" "$(ask a give CAM)"
"$src/scripts/etcd-test-cluster.sh" kill "$etcd_dir" 1
check "one member down: a takes" "take CAM: granted" "$(ask a take CAM)"
check "one member down: b gives back" "give CAM: granted" "$(ask b give CAM)"
"$src/scripts/etcd-test-cluster.sh" kill "$etcd_dir" 2
begin=$(now_ms)
check "no quorum: refused" "take CAM: refused" "$(ask b take CAM)"
echo "     a take with no quorum was refused after $(($(now_ms) - begin)) ms"
check "no quorum: give-backs refused too" "give CAM: refused" "$(ask a give CAM)"
# The member left still answers reads from its own copy; that is not the pool being back.
check "no quorum: refused again" "take CAM: refused" "$(ask b take CAM)"
check "no quorum: never said to be back" 0 "$(events b "the seat pool office can be reached again.")"
check "no quorum: the event" 1 "$(events b "the seat pool office cannot be reached: no etcd member answered in time; takes and give-backs are refused until it can.")"
check "no quorum: serve says the pool cannot be reached" 0 \
    "$(until_metric 'qavlin_pool_reachable{pool="office"}' 0)"
pool_now b >"$work/now.out" 2>"$work/now.err"
check "no quorum: now --pool says so, with the server's own figures" "2 1 1" \
    "$? $(grep -c 'cannot be reached: no etcd member answered in time' "$work/now.err") $(grep -c '^CAM ' "$work/now.out")"
"$src/scripts/etcd-test-cluster.sh" revive "$etcd_dir" 1
"$src/scripts/etcd-test-cluster.sh" revive "$etcd_dir" 2
back=$(until_answer b take CAM "take CAM: granted")
check "quorum back: served again" yes "$([ "$back" != never ] && echo yes)"
# A cluster that is coming back may lose its leader again once or twice before it settles:
# each loss and each return is told once, in turn, and the last word is that it is back.
reach_changes() {
    cut -f6 "$work/$1/events.log" | sed -n -e 's/.*the seat pool office cannot be reached:.*/down/p' \
        -e 's/.*the seat pool office can be reached again\.$/up/p' | tr '\n' ' '
}
check "quorum back: each change told once, the last that it is back" "down up " \
    "$(reach_changes b | sed -E 's/^(down up )+$/down up /')"
check "quorum back: serve reaches the pool again" 1 \
    "$(until_metric 'qavlin_pool_reachable{pool="office"}' 1)"

# 5. A setting that cannot be used serves nothing, and says why.
setup d 1 "office@https://127.0.0.1:2379"
QAVLIN_ROOT=$work/d "$server" -start >/dev/null  # it never listens: its event is waited for
check "bad setting: the event" 1 "$(settled 1 events d "the seat pool setting QAV_LIN_POOL cannot be used (\"https://127.0.0.1:2379\" does not begin with http://); no request is served.")"
check "bad setting: no answer" "" "$(ask d take CAM | grep -E 'granted|refused')"
QAVLIN_ROOT=$work/d "$server" -remove >/dev/null 2>&1

checks_done "seat pool on Linux"
