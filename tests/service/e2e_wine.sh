#!/usr/bin/env bash
# End to end under Wine, with the 32-bit product or the x64 build, on Wine's own service
# manager and registry:
# the machine variables in the registry, install, start, requests from the Linux side over
# loopback, the log with CR LF, info, stop, remove; a start without a model path; and a
# stop while serving that ends the process. Events are read from Wine's debug output.
# Runs alone (it restarts the project's Wine session of its lane).
# Usage: e2e_wine.sh BUILD_DIR LINUX_CLIENT LANE (32 or 64)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
client=$2
export QAV_WINE_LANE=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/wine-lane.sh"
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'

work=$(mktemp -d /tmp/qav-wine-e2e.XXXXXX)
events=$work/events.txt

winpath() { echo "Z:${1//\//\\}"; }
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
state() { run "$build/service/QavlinServer.exe" -info | sed -n 2p; }
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QavlinServer'
# The data of one value of the event source's key, or "absent".
source_value() {
    local out
    out=$(run reg query "$source_key" /v "$1" | grep -F "$1" | sed -E 's/^ *[^ ]+ +REG_[A-Z_]+ +//')
    echo "${out:-absent}"
}
finish() {
    run "$build/service/QavlinServer.exe" -stop >/dev/null
    run "$build/service/QavlinServer.exe" -remove >/dev/null
    "$here/../../scripts/wine-stop.sh"
    rm -rf "$work"
}
trap finish EXIT

# A fresh session whose first process keeps the event trace: services write theirs there.
"$here/../../scripts/wine-stop.sh"
"$here/../../scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 </dev/null  # makes the prefix
"$here/../../scripts/wine-stop.sh"
/usr/lib/wine/wineserver -p >/dev/null 2>&1
WINEDEBUG=-all,+eventlog "$wine" wineboot </dev/null >/dev/null 2>>"$events"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\r\nINCREMENT MODEL=CAM CK=1\r\n' "$port" >"$work/models.lic"
run "$build/tools/qavenv.exe" set QAV_LIN_LICENSE "$(winpath "$work/models.lic")"
run "$build/tools/qavenv.exe" set QAV_LIN_LOGFILE "  $(winpath "$work/activity.log") "
server=$build/service/QavlinServer.exe

run "$server" -remove >/dev/null  # a leftover of an earlier run
check "-install" "" "$(run "$server" -install)"
has_event "-install event" 'QavlinServer installed.\n'
check "-install registers the message file" "$(winpath "$server")" "$(source_value EventMessageFile)"
check "-install registers the event types" "0x7" "$(source_value TypesSupported)"
info=$(run "$server" -info)
check "-info stopped" "OpenService QavlinServer 
SERVICE_STOPPED
SERVICE_WIN32_OWN_PROCESS
Server dsiplay name=QavlinServer" "$(sed -n 1,4p <<<"$info")"
check "-info path" "File path=$(winpath "$server")" "$(sed -n 5p <<<"$info")"

check "-start" "Starting QavlinServer..." "$(run "$server" -start)"
has_event "-start event" '\nQavlinServer running.\n'
check "take a seat" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM)"
check "no seat left" "take CAM: refused" "$("$client" 127.0.0.1 "$port" take CAM)"
check "give it back" "give CAM: granted" "$("$client" 127.0.0.1 "$port" give CAM)"
check "log lines end in CR LF" \
    "$(printf '           127.0.0.1   Release                  CAM   Successed...\r')" \
    "$(grep Release "$work/activity.log")"
check "log has its start-up block" "$(printf '       Model Name  :                 CAM                   1\r')" \
    "$(grep 'Model Name' "$work/activity.log")"
# Wine's manager reports the configured type to other processes (Windows gives 0x110).
check "-info running" "SERVICE_RUNNING" "$(state)"
check "-start again" "" "$(run "$server" -start)"
# The service's process, by its PID: the program of this build in this lane's prefix.
service_pids() {
    local pid
    for pid in $(pgrep -f 'QavlinServer.exe$'); do
        [ "$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -cx "WINEPREFIX=$WINEPREFIX")" -gt 0 ] &&
            echo "$pid"
    done
}
serving=$(service_pids)
check "the service runs in a process of its own" 1 "$(wc -w <<<"$serving")"

stop=$(run "$server" -stop)
# Wine's ControlService now and then reports a failure although the service stopped, and
# then -stop prints nothing: either output is right, and the state decides.
[ -z "$stop" ] && stop="(nothing: the stop control was reported as failed)"
case "$stop" in
    "Stopping QavlinServer.
QavlinServer stopped." | "(nothing: the stop control was reported as failed)") check "-stop" "$stop" "$stop" ;;
    *) check "-stop" "Stopping QavlinServer.
QavlinServer stopped." "$stop" ;;
esac
check "stopped" "SERVICE_STOPPED" "$(state)"
has_event "dispatcher returned" 'StartServiceCtrlDispatcher OK.'
# The process ends once the dispatcher has returned (looked at until the test's patience runs
# out: under the emulator a process takes seconds to end).
gone() { [ -z "$serving" ] || ! kill -0 $serving 2>/dev/null; }
eventually gone
check "process ended while serving" "" "$(kill -0 $serving 2>/dev/null && echo "$serving")"
check "no answer after stop" "take CAM: could not reach the server" \
    "$("$client" 127.0.0.1 "$port" take CAM 1000)"

run "$build/tools/qavenv.exe" delete QAV_LIN_LICENSE
check "-start without a model path" "Starting QavlinServer..." "$(run "$server" -start)"
has_event "failed to run" '\nQavlinServer failed to run.\n'
# Wine's trace writes each backslash of an event's text twice.
has_event "says why it cannot serve" 'QavlinServer: no model file is configured: the machine variable QAV_LIN_LICENSE is not set in HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment; no request is served.'
has_event "service stopped itself" 'QavlinServer Service stopped'
check "-remove" "" "$(run "$server" -remove)"
has_event "-remove event" 'QavlinServer removed\n'
check "-remove takes the message file away" "absent" "$(source_value EventMessageFile)"
check "-info removed" "can't OpenService QavlinServer " "$(run "$server" -info)"
check "no argument from a console" "This may take several seconds.Please wait." \
    "$(run "$server" | tail -1)"
has_event "dispatcher failure" 'StartServiceCtrlDispatcher failed.'

checks_done "wine e2e"
