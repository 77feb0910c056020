#!/usr/bin/env bash
# The Linux stand-in service manager under the faults an administrator meets: two starts at
# once, a process id reused by another process, what the service inherits from its starter,
# a relative root, a program that cannot be run, and the boot step with its systemd unit.
# Real processes throughout. Usage: standin_linux.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
server=$build/service/QavlinServer
qavenv=$build/tools/qavenv
client=$build/tools/qavclient
qavboot=$build/tools/qavboot
base=$(mktemp -d /tmp/qav-standin.XXXXXX)
helpers=()

# Every service process of this test carries its root in its environment.
service_pids() {
    local pid
    for pid in $(pgrep -x QavlinServer); do
        grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && continue  # ended, not reaped
        [ "$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null |
            grep -cx "QAVLIN_ROOT=$QAVLIN_ROOT")" -gt 0 ] && echo "$pid"
    done
}
cleanup() {
    local root
    for root in "$base"/*/; do
        QAVLIN_ROOT=${root%/} "$server" -stop >/dev/null 2>&1
        QAVLIN_ROOT=${root%/} service_pids | xargs -r kill -9 2>/dev/null
    done
    [ ${#helpers[@]} -gt 0 ] && kill "${helpers[@]}" 2>/dev/null
    rm -rf "$base"
}
trap cleanup EXIT


free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A root of its own with a model file and both variables; prints the port.
new_root() {
    export QAVLIN_ROOT=$base/$1
    mkdir -p "$QAVLIN_ROOT"
    port=$(free_port)
    printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=3\n' "$port" >"$QAVLIN_ROOT/models.lic"
    "$qavenv" set QAV_LIN_LICENSE "$QAVLIN_ROOT/models.lic"
    "$qavenv" set QAV_LIN_LOGFILE "$QAVLIN_ROOT/activity.log"
}

state() { "$server" -info | sed -n 2p; }

# The state once a service that was just started has reported (or the test's patience ran out).
reported() { [ "$(state)" != SERVICE_START_PENDING ]; }
state_after_start() {
    eventually reported
    state
}

# The number of service processes once those that reported themselves stopped have ended (or
# the test's patience ran out).
processes_after_stop() { settled 0 eval 'service_pids | wc -l'; }

# 1. Two starts at once start one service, which the manager sees and stops; the log holds
#    one start-up block and keeps the request served in between.
new_root race
"$server" -install
for trial in 1 2 3 4 5 6 7 8; do
    "$server" -start >/dev/null &
    "$server" -start >/dev/null &
    wait
    "$client" 127.0.0.1 "$port" take CAM >/dev/null
    "$server" -start >/dev/null  # a third start must not empty the log either
    check "race $trial: one process" 1 "$(service_pids | wc -l)"
    check "race $trial: manager sees it running" SERVICE_RUNNING "$(state)"
    check "race $trial: one start-up block" 1 "$(grep -c '^computer name' "$QAVLIN_ROOT/activity.log")"
    check "race $trial: request kept" 1 "$(grep -c 'Apply' "$QAVLIN_ROOT/activity.log")"
    "$server" -stop >/dev/null
    check "race $trial: stopped" "0 SERVICE_STOPPED" "$(processes_after_stop) $(state)"
done
"$server" -remove >/dev/null

# 2. A status naming a live process of another program (a pid reused after a crash or a
#    reboot) reads as stopped; start works; remove takes the status with the entry.
new_root reused
"$server" -install
check "the entry says what it is" "# Qavlin service entry: written by the service manager at install, one setting a line, KEY=VALUE." \
    "$(head -1 "$QAVLIN_ROOT/services/QavlinServer.service")"
sleep 60 &
helpers+=($!)
status_file=$QAVLIN_ROOT/services/QavlinServer.status
for identity in "" "identity=$(cat /proc/sys/kernel/random/boot_id)/1"; do
    printf 'pid=%s\n%s\ntype=16\nstate=4\ncontrols_accepted=1\n' "$!" "$identity" >"$status_file"
    check "reused pid ${identity:+with an old start time }reads stopped" SERVICE_STOPPED "$(state)"
done
check "reused pid: start is not refused" "Starting QavlinServer..." "$("$server" -start)"
check "reused pid: served" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM)"
"$server" -remove >/dev/null
check "remove stops it" 0 "$(processes_after_stop)"
check "remove takes the status" "absent" "$([ -e "$status_file" ] && echo present || echo absent)"

# 3. What the service inherits: no descriptor of its starter (a lock held by the starter's
#    shell is free while the service runs), a fixed umask (the log it creates is not
#    writable by others), and an absolute root even when started with a relative one.
new_root inherit
"$server" -install
(
    umask 000
    exec 7>"$QAVLIN_ROOT/held.lock"
    flock 7
    "$server" -start >/dev/null
)
pid=$(service_pids | head -1)
check "inherit: running" SERVICE_RUNNING "$(state)"
check "inherit: umask" "0022" "$(awk '/^Umask/ {print $2}' "/proc/$pid/status")"
check "inherit: starter's lock is free" "free" "$(flock -n "$QAVLIN_ROOT/held.lock" echo free)"
check "inherit: no descriptor of the starter" "" \
    "$(ls -l "/proc/$pid/fd" | grep -F "$QAVLIN_ROOT/held.lock")"
check "inherit: log not writable by others" "-rw-r--r--" "$(stat -c %A "$QAVLIN_ROOT/activity.log")"
"$server" -remove >/dev/null

relative=$base/relative
mkdir -p "$relative/root"
(
    cd "$relative"
    export QAVLIN_ROOT=root
    port=$(free_port)
    printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=1\n' "$port" >models.lic
    "$qavenv" set QAV_LIN_LICENSE "$relative/models.lic"
    "$qavenv" set QAV_LIN_LOGFILE "$relative/activity.log"
    "$server" -start >/dev/null
    check "relative root: the tools see it running" SERVICE_RUNNING "$(state)"
    check "relative root: served" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM)"
    pid=$(QAVLIN_ROOT=$relative/root service_pids | head -1)
    check "relative root: the service's root is absolute" "QAVLIN_ROOT=$relative/root" \
        "$(tr '\0' '\n' <"/proc/$pid/environ" | grep '^QAVLIN_ROOT=')"
    "$server" -remove >/dev/null
)

# 4. A program that cannot be run fails the start at once, without "Starting ...".
new_root unrunnable
cp "$server" "$QAVLIN_ROOT/QavlinServer"
"$QAVLIN_ROOT/QavlinServer" -install
chmod -x "$QAVLIN_ROOT/QavlinServer"
check "unrunnable program: no start" "" "$("$server" -start)"
check "unrunnable program: stopped" SERVICE_STOPPED "$(state)"
"$server" -remove >/dev/null

# 5. A program path longer than 260 bytes installs and starts.
new_root long-path
deep=$QAVLIN_ROOT/$(printf 'd%.0s' $(seq 1 120))/$(printf 'e%.0s' $(seq 1 120))
mkdir -p "$deep"
cp "$server" "$deep/QavlinServer"
"$deep/QavlinServer" -install
check "long path: installed" "File path=$deep/QavlinServer" "$("$server" -info | tail -1)"
check "long path: starts" "Starting QavlinServer..." "$("$server" -start)"
"$server" -remove >/dev/null

# 6. The boot step starts the automatic-start services and stops them at shutdown; its
#    unit file is one systemd accepts.
new_root boot
"$server" -install
check "boot: starts it" "QavlinServer: started" "$("$qavboot")"
# The boot step starts the program and does not wait for it, as the real manager at boot.
check "boot: running" SERVICE_RUNNING "$(state_after_start)"
check "boot: served" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM)"
check "boot again: nothing to do" "" "$("$qavboot")"
check "shutdown: stops it" "QavlinServer: stopped" "$("$qavboot" --stop)"
check "shutdown: no process left" 0 "$(processes_after_stop)"
"$server" -remove >/dev/null

# The boot step says "started" only of a service that runs and keeps running; of one that
# stops at once, or ignores a stop, it says so and fails.
boot_line() { timeout 60 "$qavboot" "$@"; echo "exit $?"; }
new_root boot-faults
"$server" -install
"$qavenv" delete QAV_LIN_LICENSE
# It may be seen running for a moment, or not at all.
check "boot without a model file: fails" \
    "QavlinServer: failed to start: it stopped; its events are in $QAVLIN_ROOT/events.log
exit 1" "$(boot_line | sed 's/it stopped [a-z ]*;/it stopped;/')"
# A FIFO as the model file would block whoever opens it: the service is never left hanging
# while it says it runs.
mkfifo "$QAVLIN_ROOT/models.fifo"
"$qavenv" set QAV_LIN_LICENSE "$QAVLIN_ROOT/models.fifo"
check "boot with a FIFO as the model file: fails" \
    "QavlinServer: failed to start: it stopped; its events are in $QAVLIN_ROOT/events.log
exit 1" "$(boot_line | sed 's/it stopped [a-z ]*;/it stopped;/')"
check "boot with a FIFO as the model file: the event says why" 1 \
    "$(grep -c "the model file $QAVLIN_ROOT/models.fifo cannot be read (not a regular file); no request is served." "$QAVLIN_ROOT/events.log")"
"$qavenv" delete QAV_LIN_LICENSE
"$server" -remove >/dev/null
cp "$server" "$QAVLIN_ROOT/QavlinServer"
"$QAVLIN_ROOT/QavlinServer" -install
printf '#!/bin/sh\nexit 3\n' >"$QAVLIN_ROOT/QavlinServer"
check "boot of a program that ends at once: fails" \
    "QavlinServer: failed to start: it stopped while starting; its events are in $QAVLIN_ROOT/events.log
exit 1" "$(boot_line)"
printf '#!/bin/sh\nexec sleep 600\n' >"$QAVLIN_ROOT/QavlinServer"
timeout 60 "$server" -start >/dev/null
check "shutdown of a service that ignores the stop: ends it" \
    "QavlinServer: did not stop within 10 s; its process was ended
exit 1" "$(boot_line --stop)"
check "shutdown of a service that ignores the stop: no process left" "" \
    "$(pgrep -f "^sleep 600$" -P 1 | xargs -r -I{} grep -l "QAVLIN_ROOT=$QAVLIN_ROOT" /proc/{}/environ 2>/dev/null)"
check "shutdown of a service that ignores the stop: stopped" SERVICE_STOPPED "$(state)"
"$server" -remove >/dev/null
check_unit "$source_dir/packaging/systemd/qavlin-boot.service" /usr/local/sbin/qavboot "$qavboot" "$base"

# Asking how the service is creates nothing on a machine where nothing was installed.
untouched=$(mktemp -u /tmp/qav-untouched.XXXXXX)
QAVLIN_ROOT=$untouched "$build/tools/qavusage" now --log /no/such/log >/dev/null 2>&1
check "a look at the service creates no stand-in root" no "$([ -e "$untouched" ] && echo yes || echo no)"

# A damaged variable table is never written over, and qavenv names it as the reason.
"$qavenv" set QAV_LIN_LICENSE "$QAVLIN_ROOT/models.lic"
printf 'A LINE THAT IS NO VARIABLE\n' >>"$QAVLIN_ROOT/machine-env"
before=$(cat "$QAVLIN_ROOT/machine-env")
check "qavenv set on a damaged table: the reason" \
    "qavenv: cannot set machine variable QAV_LIN_LOGFILE (the machine variable table $QAVLIN_ROOT/machine-env cannot be read: damaged: a line is not NAME=VALUE or holds a bad escape; it is left as it is)" \
    "$("$qavenv" set QAV_LIN_LOGFILE /tmp/x.log 2>&1)"
check "qavenv set on a damaged table: left as it was" "$before" "$(cat "$QAVLIN_ROOT/machine-env")"

# A table kept elsewhere through a link whose target is gone is a table that cannot be read,
# never "no right": qavenv names the link, and neither the link nor its target is made anew.
mv "$QAVLIN_ROOT/machine-env" "$QAVLIN_ROOT/machine-env.kept"
ln -s "$QAVLIN_ROOT/gone/machine-env" "$QAVLIN_ROOT/machine-env"
check "qavenv set on a link to a table that is gone: the reason" \
    "qavenv: cannot set machine variable QAV_LIN_LOGFILE (the machine variable table $QAVLIN_ROOT/machine-env cannot be read: it is a link to $QAVLIN_ROOT/gone/machine-env, which is not there; it is left as it is)" \
    "$("$qavenv" set QAV_LIN_LOGFILE /tmp/x.log 2>&1)"
check "qavenv set on a link to a table that is gone: still a link, to nothing" "link" \
    "$([ -L "$QAVLIN_ROOT/machine-env" ] && [ ! -e "$QAVLIN_ROOT/gone" ] && echo link)"
rm "$QAVLIN_ROOT/machine-env"
mv "$QAVLIN_ROOT/machine-env.kept" "$QAVLIN_ROOT/machine-env"

checks_done "standin"
