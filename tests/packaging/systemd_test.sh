#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian booted in a container
# (systemd-nspawn), the package installed in it, and the seat service started, crashed,
# stopped, started at boot by qavlin-boot.service, upgraded, joined to a seat pool and
# purged as an administrator would. Checks that it runs supervised, as its own account, in
# its own cgroup, restarted after a crash and not after a stop, with its events in the
# journal, and that -info tells the truth throughout. Needs root, debootstrap and
# systemd-nspawn; the container's system comes from Debian's mirror once and is kept in
# QAV_NSPAWN_BASE (/var/tmp/qav-nspawn-base; scripts/nspawn-base.sh makes it).
# Usage: systemd_test.sh PACKAGE.deb
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
base=${QAV_NSPAWN_BASE:-/var/tmp/qav-nspawn-base}
# Not under /tmp: the container's system is large, and /tmp may be small.
work=$(mktemp -d /var/tmp/qav-systemd.XXXXXX)
root=$work/root
nspawn=
leader=
etcd_cluster=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/etcd-test-cluster.sh
etcd_dir=
# The container's init ends every process in it; nspawn, which outlives neither, goes last.
cleanup() {
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    if [ -n "$nspawn" ]; then
        for _ in $(seq 1 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn" 2>/dev/null
        wait "$nspawn" 2>/dev/null
    fi
    [ -n "$etcd_dir" ] && "$etcd_cluster" stop "$etcd_dir"
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

"$(dirname "${BASH_SOURCE[0]}")/../../scripts/nspawn-base.sh" || exit 1
cp -a "$base" "$root"
mkdir -p "$root/debs"
cp "$deb" "$root/debs/qavlin-server.deb"
# The same package numbered higher, for the upgrade.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/Version: 99.0.0/' "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$root/debs/next.deb" >/dev/null

systemd-nspawn -q -D "$root" --register=no --keep-unit --boot </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
# The container's init: the systemd that nspawn started (its child, or its child's).
parent_of() { awk '/^PPid:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
found_leader() {
    for pid in $(pgrep -x systemd); do
        parent=$(parent_of "$pid")
        if [ "$parent" = "$nspawn" ] || [ "$(parent_of "$parent")" = "$nspawn" ]; then
            leader=$pid
        fi
    done
    [ -n "$leader" ]
}
eventually found_leader
if [ -z "$leader" ]; then
    cat "$work/console.log"
    kill -KILL "$nspawn" 2>/dev/null
    echo "FAIL: the container did not start"
    exit 1
fi
inside() {
    nsenter -t "$leader" -m -u -i -n -p -r -w -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
booted=
up() {
    booted=$(inside systemctl is-system-running 2>/dev/null)
    case $booted in running | degraded) return 0 ;; *) return 1 ;; esac
}
# A container's boot takes seconds alone and tens of them on a busy machine.
patience=$((5 * patience)) eventually up
check "the container booted" yes "$(case $booted in running | degraded) echo yes ;; *) echo "$booted" ;; esac)"

unit=qavlin-service@QavlinServer.service
show() { inside systemctl show -p "$1" --value "$unit"; }
info() { inside QavlinServer -info | sed -n 2p; }
active_with_process() { [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != 0 ]; }
wait_active() {  # the unit's state once it is active with a main process
    eventually active_with_process
    show ActiveState
}
wait_inactive() { settled inactive show ActiveState; }
answered() {
    answer=$(inside qavclient 127.0.0.1 "$port" take CAM 2>&1)
    case $answer in *granted* | *refused*) return 0 ;; *) return 1 ;; esac
}
take() {  # a seat, asked until the server answers
    local answer
    eventually answered
    echo "$answer"
}

inside dpkg -i /debs/qavlin-server.deb >"$work/dpkg.log" 2>&1
check "install" 0 "$?"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
inside sh -c "printf 'SERVER localhost ANY $port\nINCREMENT MODEL=CAM CK=3\n' >/etc/qavlin/models.lic"

# Started by its command: under systemd's supervision, as its own account, in its own cgroup.
check "start" "Starting QavlinServer..." "$(inside QavlinServer -start | head -c 24)"
check "start: its event says it runs" 1 "$(inside tail -2 /var/log/qavlin/events.log | grep -c 'QavlinServer running')"
check "systemd runs it" active "$(wait_active)"
pid=$(show MainPID)
check "as the account qavlin" qavlin "$(inside stat -c %U "/proc/$pid")"
check "in its unit's cgroup" yes "$(inside grep -q "/$unit\$" "/proc/$pid/cgroup" && echo yes)"
check "-info: running" SERVICE_RUNNING "$(info)"
check "serves" "take CAM: granted" "$(take)"

# A crash: systemd starts it again.
inside sh -c "kill -KILL $pid"
restarted() { [ "$(show NRestarts)" = 1 ] && [ "$(show MainPID)" != 0 ]; }
eventually restarted
check "a crash: restarted" "1 active" "$(show NRestarts) $(wait_active)"
check "a crash: another process" yes "$([ "$(show MainPID)" != "$pid" ] && echo yes)"
check "a crash: serves again" "take CAM: granted" "$(take)"

# The usage units, sandboxed, as an administrator enables them: the monitoring sees the
# supervised service running and the seat taken since its restart (the network is the
# host's).
inside systemctl enable --now qavlin-usage.service qavlin-usage-serve.service >/dev/null 2>&1
# What the monitoring says of the service and the seat, once it says it (it follows the log).
seen() {
    python3 -c 'import urllib.request; print(urllib.request.urlopen("http://127.0.0.1:9737/metrics", timeout=60).read().decode())' 2>/dev/null |
        grep -E '^qavlin_service_running |^qavlin_model_seats_in_use\{model="CAM"\} ' | tr '\n' '|' | sed 's/|$//'
}
seen_then=$(settled 'qavlin_model_seats_in_use{model="CAM"} 1|qavlin_service_running 1' seen)
check "usage units: both run" "active active" \
    "$(inside systemctl is-active qavlin-usage.service qavlin-usage-serve.service | tr '\n' ' ' | sed 's/ $//')"
check "usage units: the service is seen running, with the seat taken" "qavlin_model_seats_in_use{model=\"CAM\"} 1|qavlin_service_running 1" \
    "$seen_then"
inside systemctl disable --now qavlin-usage.service qavlin-usage-serve.service >/dev/null 2>&1

# -stop: a clean stop, not restarted; -info says so.
check "stop" "QavlinServer stopped." "$(inside QavlinServer -stop | tail -1)"
check "stop: systemd sees it ended cleanly" "inactive success" "$(wait_inactive) $(show Result)"
sleep 3  # longer than RestartSec
check "stop: not started again" inactive "$(show ActiveState)"
check "-info: stopped" SERVICE_STOPPED "$(info)"
check "its events in the journal" 1 \
    "$(inside journalctl -u "$unit" -o cat | grep -c '^QavlinServer: StartServiceCtrlDispatcher OK\.$')"
check "stop: its runtime folder is gone" no "$(inside test -e /run/qavlin/QavlinServer && echo yes || echo no)"

# At boot: qavlin-boot.service, sandboxed, asks systemd to start the automatic-start service.
inside systemctl restart qavlin-boot.service
check "qavlin-boot starts it" "0 active" "$? $(wait_active)"
check "qavlin-boot: it serves" "take CAM: granted" "$(take)"

# systemctl stop sends SIGTERM, which the service takes as its stop control.
inside systemctl stop "$unit"
check "systemctl stop: a clean stop" "inactive success" "$(wait_inactive) $(show Result)"
check "systemctl stop: -info agrees" SERVICE_STOPPED "$(info)"

# A start that cannot serve (a model file its account may not read) is no start: systemctl
# says it failed, and the reason is in the journal as an error, in clean text.
inside chmod 0600 /etc/qavlin/models.lic
inside systemctl start "$unit"
started=$?
check "cannot serve: the start fails, and is no success" "yes yes" \
    "$([ "$started" -ne 0 ] && echo yes) $([ "$(show Result)" != success ] && echo yes)"
check "cannot serve: the reason, an error in the journal" yes \
    "$(inside journalctl -u "$unit" -p err -o cat | grep -q '^QavlinServer: the model file /etc/qavlin/models.lic cannot be read (.*); no request is served\.$' && echo yes)"
inside chmod 0644 /etc/qavlin/models.lic
inside systemctl stop "$unit"
inside systemctl reset-failed "$unit"
check "the journal: no escaped line end, no source named twice" "" \
    "$(inside journalctl -u "$unit" -o cat | grep -F -e '\x0A' -e 'QavlinServer: QavlinServer:')"

# -stop between a crash and the restart systemd has planned: no process runs, and the stop
# still goes to systemd, which then starts nothing.
inside QavlinServer -start >/dev/null
wait_active >/dev/null
take >/dev/null
inside sh -c "kill -KILL $(show MainPID)"
check "-stop in the restart window" "QavlinServer stopped." "$(inside QavlinServer -stop | tail -1)"
sleep 3  # longer than RestartSec
check "-stop in the restart window: not started again" inactive "$(show ActiveState)"

# A crash loop: systemd gives up at its start limit, and the kept logs still hold the last
# run that served, not the empty start blocks of the loop.
inside systemctl reset-failed "$unit"
inside QavlinServer -start >/dev/null
wait_active >/dev/null
take >/dev/null
# Between a kill and its restart the unit shows "failed" (Result "signal") for a moment, and
# when the start limit stops the loop it stays so: the Result of the kill is kept. Only
# systemd's own word that starts came too quickly tells that it gave up.
loop_began=$(inside date +%s)
given_up() {
    [ "$(show ActiveState)" = failed ] &&
        inside journalctl -u "$unit" --since "@$loop_began" -o cat |
        grep -q 'Start request repeated too quickly'
}
up_again() { given_up || { [ "$(show MainPID)" != 0 ] && [ "$(show MainPID)" != "$pid" ] && [ "$(show ActiveState)" = active ]; }; }
pid=0
for _ in $(seq 1 15); do
    eventually up_again
    given_up && break
    pid=$(show MainPID)
    [ "$pid" != 0 ] && inside sh -c "kill -KILL $pid"
done
check "a crash loop: systemd gives up" "failed yes" \
    "$(show ActiveState) $(given_up && echo yes)"
check "a crash loop: the run that served is kept" yes \
    "$(inside grep -q 'CAM   Successed\|CAM   Failed' /var/log/qavlin/activity.log.1 && echo yes)"
inside systemctl reset-failed "$unit"
check "the service's unit scores 3.0 or better" 0 \
    "$(inside systemd-analyze security --threshold=30 "$unit" >/dev/null 2>&1; echo $?)"

# An upgrade restarts a running service under its unit, not in dpkg's cgroup.
inside QavlinServer -start >/dev/null
wait_active >/dev/null
old=$(show MainPID)
inside dpkg -i /debs/next.deb >>"$work/dpkg.log" 2>&1
check "upgrade" 0 "$?"
check "upgrade: runs again under its unit" active "$(wait_active)"
pid=$(show MainPID)
check "upgrade: a new process, in its unit's cgroup" "yes 1" \
    "$([ "$pid" != "$old" ] && echo yes) $(inside grep -q "/$unit\$" "/proc/$pid/cgroup" && echo 1)"
check "upgrade: serves" "take CAM: granted" "$(take)"

# A seat pool, as docs/pool.md sets one up: the variable, then a restart of the unit. The
# sandboxed service reaches etcd on the host's loopback (the container's network is the
# host's), and the administrator's tool sees its seat there.
etcd_dir=$(mktemp -d /dev/shm/qav-systemd-etcd.XXXXXX 2>/dev/null || mktemp -d "$work/etcd.XXXXXX")
if endpoints=$("$etcd_cluster" start "$etcd_dir"); then
    inside qavenv set QAV_LIN_POOL "office@$endpoints"
    inside systemctl restart "$unit"
    check "pool: runs under its unit" active "$(wait_active)"
    check "pool: serves" "take CAM: granted" "$(take)"
    check "pool: joined, in the journal" 1 \
        "$(inside journalctl -u "$unit" -o cat | grep -c 'seats are taken from the seat pool office, kept by 3 etcd members\.$')"
    check "pool: the seat is held in etcd" "1 3 1" "$(inside qavusage now --pool --json |
        python3 -c 'import json,sys; p=json.load(sys.stdin)["pool"]; m=[m for m in p["models"] if m["name"]=="CAM"][0]
print(len(p["servers"]), m["seats"], m["held"])' 2>&1)"
else
    check "pool: etcd starts" started failed
fi

inside dpkg -P qavlin-server >>"$work/dpkg.log" 2>&1
check "purge" 0 "$?"
check "purge: the service stopped" inactive "$(wait_inactive)"
check "purge: qavlin-boot stopped with its program" inactive \
    "$(inside systemctl show -p ActiveState --value qavlin-boot.service)"

if [ "$failures" -gt 0 ]; then
    cat "$work/dpkg.log"
    inside journalctl -n 60 --no-pager -u "$unit" -u qavlin-boot.service
fi
# Nothing of the container outlives the test: its init's end ends every process in it.
kill -KILL "$leader"
for _ in $(seq 1 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
check "the container ended, with every process in it" "" \
    "$(kill -0 "$leader" 2>/dev/null && echo init; kill -0 "$nspawn" 2>/dev/null && echo nspawn)"
checks_done "debian package under systemd"
