#!/usr/bin/env bash
# The Windows service in a seat pool under Wine (the 32-bit product in Wine's 32-bit lane,
# the x64 build in the 64-bit one): QAV_LIN_POOL in the registry, an etcd cluster running
# natively beside it, and another server of the pool written into etcd by this script as
# docs/pool.md lays its keys out, so that the Windows build must share the pool with it.
# Runs alone (it restarts the project's Wine session of its lane).
# Usage: pool_wine.sh BUILD_DIR SEAT_CLIENT SOURCE_DIR LANE (32 or 64)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
client=$2
src=$(cd "$3" && pwd)
export QAV_WINE_LANE=$4
source "$src/scripts/wine-lane.sh"
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'

work=$(mktemp -d /tmp/qav-pool-wine.XXXXXX)
etcd_dir=$(mktemp -d /dev/shm/qav-pool-etcd.XXXXXX 2>/dev/null || mktemp -d /tmp/qav-pool-etcd.XXXXXX)
events=$work/events.txt
server=$build/service/QavlinServer.exe
winpath() { echo "Z:${1//\//\\}"; }
# take|give, model: the client waits as long as the test's patience for the emulated service.
ask() { "$client" 127.0.0.1 "$port" "$1" "$2" $((patience * 1000)); }
# Under the emulator on a busy machine one Windows program takes seconds, at worst tens
# (msiexec, the largest, took 9 to 38 s): ten minutes is only for one that never ends.
run() { WINEDEBUG=-all,+eventlog timeout 600 "$wine" "$@" </dev/null 2>>"$events" | tr -d '\r'; }
# The text as Wine's trace escapes it; waited for, as the service's own process writes some
# events after the command that caused them has returned.
has_event() {
    if eventually grep -qF "ReportEventW L\"$2\"" "$events"; then
        echo "ok   $1"
    else
        echo "FAIL $1: no event $2"
        failures=$((failures + 1))
    fi
}
finish() {
    run "$server" -stop >/dev/null
    run "$server" -remove >/dev/null
    run "$build/tools/qavenv.exe" delete QAV_LIN_POOL >/dev/null
    "$src/scripts/wine-stop.sh"
    "$src/scripts/etcd-test-cluster.sh" stop "$etcd_dir"
    rm -rf "$work"
}
trap finish EXIT

endpoints=$("$src/scripts/etcd-test-cluster.sh" start "$etcd_dir") || { echo "FAIL etcd does not start"; exit 1; }
etcd=${endpoints%%,*}
b64() { printf '%s' "$1" | base64 -w0; }
# etcd's answer to a JSON request, and one field of it.
post() { curl -fsS --max-time "$patience" "$etcd/v3/$1" -d "$2"; }
field() { python3 -c "import json,sys; print(json.load(sys.stdin).get('$1', ''))"; }
# The held counts of CAM in the pool, each "VALUE" in key order.
held_cam() {
    post kv/range "{\"key\":\"$(b64 qavlin/wine/held/43414d/)\",\"range_end\":\"$(b64 qavlin/wine/held/43414d0)\"}" |
        python3 -c 'import json,sys,base64; print(" ".join(base64.b64decode(k["value"]).decode() for k in json.load(sys.stdin).get("kvs", [])))'
}

# A fresh session whose first process keeps the event trace: services write theirs there.
"$src/scripts/wine-stop.sh"
"$src/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 </dev/null
"$src/scripts/wine-stop.sh"
/usr/lib/wine/wineserver -p >/dev/null 2>&1
WINEDEBUG=-all,+eventlog "$wine" wineboot </dev/null >/dev/null 2>>"$events"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\r\nINCREMENT MODEL=CAM CK=2\r\n' "$port" >"$work/models.lic"
run "$build/tools/qavenv.exe" set QAV_LIN_LICENSE "$(winpath "$work/models.lic")"
run "$build/tools/qavenv.exe" set QAV_LIN_LOGFILE "$(winpath "$work/activity.log")"
run "$build/tools/qavenv.exe" set QAV_LIN_POOL "wine@$endpoints"

# Another server of the pool, holding one of the two seats of CAM for this test's client
# address, which gives it back through this server: holdings are per address, pool-wide.
# Its lease outlasts the test (whose limit is minutes), however long the emulated lane
# takes to get to its checks.
lease=$(post lease/grant '{"TTL":"3600"}' | field ID)
other=$(printf '%016x' "$lease")
post kv/txn "{\"success\":[
  {\"request_put\":{\"key\":\"$(b64 "qavlin/wine/servers/$other")\",\"value\":\"$(b64 other:1)\",\"lease\":\"$lease\"}},
  {\"request_put\":{\"key\":\"$(b64 "qavlin/wine/seats/43414d/$other")\",\"value\":\"$(b64 2)\",\"lease\":\"$lease\"}},
  {\"request_put\":{\"key\":\"$(b64 "qavlin/wine/held/43414d/$other/$(printf 127.0.0.1 | od -An -tx1 | tr -d ' \n')")\",\"value\":\"$(b64 1)\",\"lease\":\"$lease\"}}]}" >/dev/null

run "$server" -remove >/dev/null  # a leftover of an earlier run
run "$server" -install >/dev/null
check "-start" "Starting QavlinServer..." "$(run "$server" -start)"
has_event "joined: the event" 'QavlinServer: seats are taken from the seat pool wine, kept by 3 etcd members.'
check "takes the one seat the other server left" "take CAM: granted" "$(ask take CAM)"
check "none left in the pool" "take CAM: refused" "$(ask take CAM)"
check "etcd: one held through each server" "1 1" "$(held_cam)"
check "gives back its own" "give CAM: granted" "$(ask give CAM)"
check "gives back the one taken through the other server" "give CAM: granted" "$(ask give CAM)"
check "etcd: none held" "" "$(held_cam)"
check "none to give back" "give CAM: refused" "$(ask give CAM)"
check "the log as without a pool" "$(printf '           127.0.0.1   Apply                    CAM   Successed...\r')" \
    "$(grep Apply "$work/activity.log" | head -1)"

checks_done "seat pool under Wine ($QAV_WINE_LANE-bit)"
