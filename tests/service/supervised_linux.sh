#!/usr/bin/env bash
# The seat service as systemd runs it, with this test in systemd's place: the environment and
# runtime folder that qavlin-service@.service gives it, a notification socket and a journal
# stream. The service tells when it is ready and when it stops, keeps its status where its
# account may write, takes SIGTERM (systemd's stop) as a stop, and gives its events to the
# journal with their priority. Real processes; the unit file itself is verified.
# Usage: supervised_linux.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
server=$build/service/QavlinServer
qavenv=$build/tools/qavenv
client=$build/tools/qavclient
unit_file=$source_dir/packaging/systemd/qavlin-service@.service
base=$(mktemp -d /tmp/qav-supervised.XXXXXX)
pids=()
cleanup() {
    [ ${#pids[@]} -gt 0 ] && kill -9 "${pids[@]}" 2>/dev/null
    [ -n "${KEEP:-}" ] || rm -rf "$base"
}
trap cleanup EXIT

check_unit "$unit_file" /usr/local/sbin/QavlinServer "$server" "$base"

export QAVLIN_ROOT=$base/root
mkdir -p "$QAVLIN_ROOT" "$base/run"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=2\n' "$port" >"$base/models.lic"
"$qavenv" set QAV_LIN_LICENSE "$base/models.lic"
"$qavenv" set QAV_LIN_LOGFILE "$base/activity.log"
"$server" -install >/dev/null

# What systemd hears on its notification socket, a datagram a line.
python3 - "$base/notify.sock" "$base/notified" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(60)
with open(sys.argv[2], "a") as out:
    while True:
        try:
            data = s.recv(4096)
        except socket.timeout:
            break
        out.write(data.decode().replace("\n", " ") + "\n")
        out.flush()
PY
pids+=($!)
eventually test -S "$base/notify.sock"

# The unit's environment, its instance being the service's name, and the journal's stream.
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit_file" | tr ' ' '\n' | sed 's/%i/QavlinServer/g')
: >"$base/journal"
journal_stream=$(stat -c '%d:%i' "$base/journal")
start_supervised() {
    env "${unit_env[@]}" RUNTIME_DIRECTORY="$base/run" NOTIFY_SOCKET="$base/notify.sock" \
        JOURNAL_STREAM="$journal_stream" "$server" >/dev/null 2>>"$base/journal" &
    service_pid=$!
    pids+=($service_pid)
}
matching() { [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ]; }
wait_for() {  # wait_for FILE PATTERN COUNT: the lines that match, once COUNT do
    eventually matching "$@"
    grep -c "$2" "$1" 2>/dev/null
}
ended_with() {  # the exit status of the service's process; killed if it does not end
    eventually ended "$service_pid" || kill -9 "$service_pid" 2>/dev/null
    wait "$service_pid"
}

check "unit: the environment systemd gives" "QAVLIN_SERVICE=QavlinServer QAVLIN_SUPERVISOR=systemd" \
    "${unit_env[*]}"
start_supervised
check "ready told once it runs" 1 "$(wait_for "$base/notified" '^READY=1 STATUS=' 1)"
check "status in the runtime folder" "state=4" "$(grep '^state=' "$base/run/QavlinServer.status")"
check "nothing written beside the entry" "" "$(ls "$QAVLIN_ROOT/services" | grep -v '\.service$\|^\.manager\.lock$')"
granted() { "$client" 127.0.0.1 "$port" take CAM 2>/dev/null | grep -q granted; }
eventually granted
check "serves" 1 "$(grep -c 'Apply                    CAM   Successed' "$base/activity.log")"

# systemd's stop: SIGTERM, taken as the stop control; the process ends cleanly.
kill -TERM "$service_pid"
ended_with
check "SIGTERM: a clean stop" 0 "$?"
check "stopping told" 1 "$(wait_for "$base/notified" '^STOPPING=1' 1)"
check "the journal has the events, with their priority" 1 \
    "$(wait_for "$base/journal" '^<6>QavlinServer: StartServiceCtrlDispatcher OK\.$' 1)"
check "the events' log has them too" 1 "$(grep -c 'StartServiceCtrlDispatcher OK\.$' "$QAVLIN_ROOT/events.log")"

# A crash is not a clean end: systemd's Restart=on-failure starts it again.
start_supervised
wait_for "$base/notified" '^READY=1' 2 >/dev/null
kill -KILL "$service_pid"
ended_with
check "a crash ends unclean" 137 "$?"

# Started from a console with the unit's word but not as the service: no dispatcher, and
# nothing told to a supervisor.
env QAVLIN_SUPERVISOR=systemd RUNTIME_DIRECTORY="$base/run" NOTIFY_SOCKET="$base/notify.sock" \
    "$server" >/dev/null 2>&1
check "not the service: no dispatcher" 1 \
    "$(grep -c 'StartServiceCtrlDispatcher failed\.$' "$QAVLIN_ROOT/events.log")"
check "not the service: nothing told" 2 "$(grep -c '^READY=1' "$base/notified")"

checks_done "supervised by systemd"
