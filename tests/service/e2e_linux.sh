#!/usr/bin/env bash
# End to end on Linux, from the built programs, with the stand-ins in a root of its own:
# install, show, start, serve, stop, remove, and the usage texts.
# Usage: e2e_linux.sh BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
server=$build/service/QavlinServer
qavenv=$build/tools/qavenv
client=$build/tools/qavclient
root=$(mktemp -d /tmp/qav-e2e.XXXXXX)
export QAVLIN_ROOT=$root
trap '"$server" -stop >/dev/null 2>&1; rm -rf "$root"' EXIT


# Events written since the last call, the text field only, joined by "|". The count of
# lines already seen lives in a file: callers run this in a subshell.
new_events() {
    local seen total
    seen=$(cat "$root/.seen" 2>/dev/null || echo 0)
    total=$(wc -l <"$root/events.log" 2>/dev/null || echo 0)
    tail -n +$((seen + 1)) "$root/events.log" 2>/dev/null | cut -f6 | grep -v '^$' | tr '\n' '|'
    echo "$total" >"$root/.seen"
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=1\n' "$port" >"$root/models.lic"
"$qavenv" set QAV_LIN_LICENSE "$root/models.lic"
"$qavenv" set QAV_LIN_LOGFILE "$root/activity.log"
# Asked for help, the tools answer on standard output and exit 0; a wrong command line stays 2.
for tool in qavenv qavboot; do
    answer=$("$build/tools/$tool" --help 2>/dev/null)
    check "$tool --help" "0 usage: $build/tools/$tool" "$? $(echo "$answer" | head -1 | cut -d' ' -f1-2)"
    "$build/tools/$tool" --bogus >/dev/null 2>&1
    check "$tool, a wrong command line" 2 "$?"
done

# A question writes nothing: on a machine where nothing was installed, -info (which opens the
# manager as the other commands do) finds no service and leaves no folder, table or event.
fresh=$root/fresh
check "-info on an empty root" "can't OpenService QavlinServer " "$(QAVLIN_ROOT=$fresh "$server" -info)"
check "-info on an empty root: nothing made" no "$([ -e "$fresh" ] && echo yes || echo no)"

# A value that could never be read back is refused, and the message says so.
refused=$("$qavenv" set QAV_TEST_LONG "$(printf 'v%.0s' $(seq 1 2000))" 2>&1)
check "qavenv: a value too long" "1 qavenv: cannot set machine variable QAV_TEST_LONG: the value is 2000 bytes long, and at most 1999 can be read back" \
    "$? $refused"
info_stopped="OpenService QavlinServer 
SERVICE_STOPPED
SERVICE_WIN32_OWN_PROCESS
Server dsiplay name=QavlinServer
File path=$server"

check "-install" "" "$("$server" -install)"
check "-install event" 'QavlinServer installed.\x0A|' "$(new_events)"
check "-install again" "" "$("$server" -install)"
new_events >/dev/null
check "-info stopped" "$info_stopped" "$("$server" -info)"

check "-start" "Starting QavlinServer..." "$("$server" -start)"
check "-start event" '\x0AQavlinServer running.\x0A|' "$(new_events)"
check "take a seat" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take cam)"
check "no seat left" "take CAM: refused" "$("$client" 127.0.0.1 "$port" take CAM)"
check "log line" "           127.0.0.1   Apply                    CAM   Successed..." \
    "$(grep Apply "$root/activity.log" | head -1)"
check "-info running" "OpenService QavlinServer 
SERVICE_RUNNING
Server dsiplay name=QavlinServer
File path=$server" "$("$server" -info)"
check "-start again" "" "$("$server" -start)"
check "-start again event" '\x0AQavlinServer running.\x0A|' "$(new_events)"

check "-stop" "Stopping QavlinServer.
QavlinServer stopped." "$("$server" -stop)"
check "-stop events" "StartServiceCtrlDispatcher OK.|" "$(new_events)"
check "no answer after stop" "take CAM: could not reach the server" \
    "$("$client" 127.0.0.1 "$port" take CAM 1000)"
check "-stop when stopped" "" "$("$server" -stop)"
check "-remove" "" "$("$server" -remove)"
check "-remove event" 'QavlinServer removed\x0A|' "$(new_events)"
check "-remove again" "" "$("$server" -remove)"
check "-info without service" "can't OpenService QavlinServer " "$("$server" -info)"

"$qavenv" delete QAV_LIN_LICENSE
new_events >/dev/null
check "-start without a model path" "Starting QavlinServer..." "$("$server" -start)"
check "-start without a model path events" \
    "QavlinServer installed.\\x0A|QavlinServer: no model file is configured: the machine variable QAV_LIN_LICENSE is not set in $QAVLIN_ROOT/machine-env; no request is served.|QavlinServer Service stopped|StartServiceCtrlDispatcher OK.|\\x0AQavlinServer failed to run.\\x0A|" \
    "$(new_events)"
"$server" -remove >/dev/null

usage="$server -install  to install the service
$server -remove   to remove the service
$server -info <server name/all>    to view server info
$server -contrl [server name] [stop|start] contrl server
     $(printf '\xD5\xE2\xC0\xEF\xB5\xC4')server name $(printf '\xD7\xA2\xB2\xE1\xB1\xED\xD6\xD0\xB5\xC4\xC3\xFB\xB3\xC6') "
for argument in -INFO install -debug "" -contrl; do
    check "usage for '$argument'" "$usage" "$("$server" "$argument" stop)"
done
check "no argument from a console" "QavlinServer - install to install the service 
QavlinServer - remove to remove the service 
QavlinServer - debug to debug the service 

 StartServiceCtrlDispatcher being called.
This may take several seconds.Please wait." "$("$server")"
new_events >/dev/null
"$server" >/dev/null
check "dispatcher failure event" "StartServiceCtrlDispatcher failed.|" "$(new_events)"

# A program path with a blank is registered quoted and still starts.
mkdir -p "$root/with blank"
cp "$server" "$root/with blank/QavlinServer"
spaced="$root/with blank/QavlinServer"
"$qavenv" set QAV_LIN_LICENSE "$root/models.lic"
"$spaced" -install
check "quoted path" "File path=\"$spaced\"" "$("$spaced" -info | tail -1)"
check "-start from a path with a blank" "Starting QavlinServer..." "$("$spaced" -start)"
check "served from there" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM)"
"$spaced" -remove >/dev/null

# Every command above ended with an event of its own or with none: never an empty one.
check "no event without a text" 0 "$(cut -f6 "$root/events.log" | grep -c '^$')"

checks_done "e2e"
