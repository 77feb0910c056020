#!/usr/bin/env bash
# The seat policy end to end on Linux: the real service under the stand-in manager with
# QAV_LIN_POLICY set by qavenv, clients from several loopback addresses, a policy that
# cannot be used at the start, changes while the service runs (in force only once applied),
# and the checker.
# Usage: policy_linux.sh BUILD_DIR SEAT_CLIENT
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
seat_client=$2
server=$build/service/QavlinServer
qavenv=$build/tools/qavenv
qavpolicy=$build/tools/qavpolicy
root=$(mktemp -d /tmp/qav-policy.XXXXXX)
export QAVLIN_ROOT=$root
trap '"$server" -stop >/dev/null 2>&1; "$server" -remove >/dev/null 2>&1; rm -rf "$root"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=2\nINCREMENT MODEL=VIEWER CK=5\n' \
    "$port" >"$root/models.lic"
"$qavenv" set QAV_LIN_LICENSE "$root/models.lic"
"$qavenv" set QAV_LIN_LOGFILE "$root/activity.log"
"$qavenv" set QAV_LIN_POLICY "$root/policy.txt"

# From a loopback address of its own: "granted", "refused" or "no answer".
ask() {
    local out
    out=$(QAV_CLIENT_SOURCE=$1 python3 "$seat_client" 127.0.0.1 "$port" "$2" "$3" $((patience * 1000)))
    case "$out" in
        *granted*) echo granted ;;
        *refused*) echo refused ;;
        *) echo "no answer" ;;
    esac
}
events() { cut -f6 "$root/events.log" 2>/dev/null | grep -c -- "$1"; }
# The service's own thread looks at the policy once a second, whether requests come or not:
# waits until the event TEXT has come N times, or the test's patience is spent.
seen_event() { [ "$(events "$1")" -ge "$2" ]; }
wait_event() { eventually seen_event "$@"; }
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$port") [0-9A-F:]* 0A " /proc/net/tcp; }
start() {
    "$server" -start >/dev/null
    eventually listening
}

# A policy with an error: the service serves nothing and says where the error is.
printf 'GROUP lab 127.0.0.0/29\nDENY MODEL=CAM GROUPS=lba\n' >"$root/policy.txt"
result=$("$qavpolicy" check "$root/policy.txt" 2>&1)
check "check: the error and its line" "2 qavpolicy: $root/policy.txt: line 2: no group \"lba\" is defined above this line" \
    "$? $result"
"$server" -start >/dev/null
# Once it has said so, it has read the policy: a service that served all the same would
# answer now.
check "bad policy at the start: the event names the file and line" 1 \
    "$(settled 1 events "the seat policy $root/policy.txt cannot be used (line 2: no group \"lba\" is defined above this line); no request is served.")"
check "bad policy at the start: no answer" "no answer" "$(ask 127.0.0.2 take CAM)"
"$server" -stop >/dev/null 2>&1

# Nobody holds more than one VIEWER; 127.0.0.3 may not take CAM.
cat >"$root/policy.txt" <<'EOF'
GROUP blocked 127.0.0.3
LIMIT MODEL=VIEWER PER_CLIENT=1
DENY MODEL=CAM GROUPS=blocked
EOF
check "check: the rules as understood" "$root/policy.txt: 1 groups, 2 rules|GROUP blocked 127.0.0.3|line 2: LIMIT MODEL=VIEWER PER_CLIENT=1|line 3: DENY MODEL=CAM GROUPS=blocked|" \
    "$("$qavpolicy" check "$root/policy.txt" | tr '\n' '|')"
check "explain" "a take of CAM by 127.0.0.3: refused by line 3 (DENY MODEL=CAM GROUPS=blocked): the address is in a group denied this model" \
    "$("$qavpolicy" explain "$root/policy.txt" 127.0.0.3 CAM)"
# Model names are read as the model file's are; a rule naming a model it lacks is told, with
# the variable's model file or one named.
printf 'GROUP g 127.0.0.0/8\nDENY MODEL=cad GROUPS=g\nDENY MODEL=cam GROUPS=g\n' >"$root/other.txt"
check "check: a model the model file lacks" \
    "line 3: DENY MODEL=CAM GROUPS=g|models $root/models.lic does not hold, whose rules apply to nothing: line 2 (CAD)|" \
    "$("$qavpolicy" check "$root/other.txt" | tail -2 | tr '\n' '|')"
printf 'GROUP g 127.0.0.0/8\nDENY MODEL=\033]0;owned\007\2330m\302\2352;x\234 GROUPS=g\n' >"$root/hostile.txt"
check "check: control bytes from the file are escaped, C1 among them" \
    "line 2: DENY MODEL=\\x1B]0;OWNED\\x07\\x9B0M\\xC2\\x9D2;X\\x9C GROUPS=g" \
    "$("$qavpolicy" check "$root/hostile.txt" "$root/models.lic" | sed -n 3p)"
printf 'GROUP g 127.0.0.0/8\nDENY MODEL=CAM GROUPS=\2330m\n' >"$root/hostile.txt"
check "check: C1 bytes in an error are escaped" \
    "qavpolicy: $root/hostile.txt: line 2: no group \"\\x9B0m\" is defined above this line" \
    "$("$qavpolicy" check "$root/hostile.txt" 2>&1)"
check "explain: C1 bytes of the command line are escaped" \
    "a take of \\x9B0M\\xC2\\x9D by 127.0.0.3: refused: the model file $root/models.lic does not hold \\x9B0M\\xC2\\x9D; the policy is not asked" \
    "$("$qavpolicy" explain "$root/policy.txt" 127.0.0.3 "$(printf '\2330M\302\235')")"
# A model's name is read as the server reads a request's: as typed, so "cam" is no model it
# holds, nor is a name the model file lacks; the policy is not asked.
for name in cam Cam; do
    check "explain: $name is read as typed" \
        "a take of $name by 127.0.0.2: refused: the server holds no model named $name (it keeps every model name in upper case and reads a request's name as sent); the policy is not asked" \
        "$("$qavpolicy" explain "$root/policy.txt" 127.0.0.2 "$name")"
done
check "explain: a name the model file lacks" \
    "a take of CAD by 127.0.0.2: refused: the model file $root/models.lic does not hold CAD; the policy is not asked" \
    "$("$qavpolicy" explain "$root/policy.txt" 127.0.0.2 CAD)"
check "explain: the name in upper case is asked of the policy" \
    "a take of CAM by 127.0.0.2: allowed by the policy; the server gives a seat if one is free" \
    "$("$qavpolicy" explain "$root/policy.txt" 127.0.0.2 CAM)"
"$qavpolicy" check "$root/other.txt" "$root/no-such.lic" >/dev/null 2>&1
check "check: a model file named that cannot be read" 2 "$?"
start
check "policy in force: event" 1 "$(events "the seat policy $root/policy.txt is in force: 1 groups, 2 rules.")"
check "one VIEWER each" "granted refused granted" \
    "$(ask 127.0.0.2 take VIEWER) $(ask 127.0.0.2 take VIEWER) $(ask 127.0.0.4 take VIEWER)"
check "given back, taken again" "granted granted" \
    "$(ask 127.0.0.2 give VIEWER) $(ask 127.0.0.2 take VIEWER)"
check "a denied address" "refused granted" "$(ask 127.0.0.3 take CAM) $(ask 127.0.0.2 take CAM)"
# Refusals by the policy are logged as any refusal: the log's layout does not change.
check "logged as any refusal" 2 "$(grep -c 'Failed' "$root/activity.log")"
# Each of the seven requests so far is one line in the server's columns: the address in 20,
# the command word, the name in 20, the outcome.
check "the log's request lines keep their layout" 7 \
    "$(grep -cE '^ {11}127\.0\.0\.[0-9](   Apply   |   Release )( {14}VIEWER| {17}CAM)(   Successed\.\.\.|   Failed\.\.\.   )$' "$root/activity.log")"

# A change is never taken by itself, whatever the writer's pace: emptied and written again
# with pauses, it stays out of force (told once); applied, it is in force within a second,
# whether requests come or not, and the first request after a quiet spell has it.
: >"$root/policy.txt"
sleep 1.5
printf 'GROUP blocked 127.0.0.9\n' >"$root/policy.txt"
sleep 1.5
printf 'GROUP blocked 127.0.0.9\nDENY MODEL=CAM GROUPS=blocked\n' >"$root/policy.txt"
wait_event "the seat policy $root/policy.txt changed; it is not in force until it is applied (qavpolicy apply)" 1
sleep 1.5
check "a change not applied: the policy read before decides" "refused" "$(ask 127.0.0.3 take CAM)"
check "a change not applied: told once" 1 "$(events "changed; it is not in force until it is applied")"
check "a change not applied: nothing else told" 0 "$(events "rules in force")"
check "apply" "$root/policy.txt: 1 groups, 1 rules, applied: a running server puts this version in force within a second (its event says so), as long as the file holds it" \
    "$("$qavpolicy" apply)"
wait_event "the seat policy $root/policy.txt changed: 1 groups, 1 rules in force." 1
check "applied: the first request after a quiet spell" "granted" "$(ask 127.0.0.3 take CAM)"
check "applied: event" 1 "$(events "the seat policy $root/policy.txt changed: 1 groups, 1 rules in force.")"
printf 'GROUP blocked 127.0.0.9\nDENY MODEL=CAM GROUPS=blocked,\n' >"$root/policy.txt"
result=$("$qavpolicy" apply 2>&1)
check "apply: a policy with an error is not applied" "2 qavpolicy: $root/policy.txt: line 2: no group \"\" is defined above this line; not applied" "$? $result"
check "a seat is free again" "granted" "$(ask 127.0.0.3 give CAM)"
check "a bad change keeps the policy" "refused" "$(ask 127.0.0.9 take CAM)"
"$qavenv" delete QAV_LIN_POLICY
result=$("$qavpolicy" apply 2>&1)
check "apply: no policy configured" "2 qavpolicy: QAV_LIN_POLICY is not set: the server reads no seat policy" "$? $result"
"$server" -stop >/dev/null 2>&1

checks_done "policy"
