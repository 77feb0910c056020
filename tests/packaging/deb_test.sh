#!/usr/bin/env bash
# The Debian package as an administrator meets it: lintian finds no error; dpkg installs it
# without starting anything; configured with the installed qavenv, the installed program
# starts the service, which serves a seat; removal stops the service and keeps the activity
# log and the machine state; purge takes the machine state too. Needs root and a machine with
# no qavlin-server installed. Usage: deb_test.sh PACKAGE.deb
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if dpkg-query -W -f='${Status}' qavlin-server 2>/dev/null | grep -q installed ||
    [ -e /var/lib/qavlin ] || [ -e /etc/qavlin ] || [ -e /var/log/qavlin ]; then
    echo "FAIL: qavlin-server or /var/lib/qavlin is on this machine already; not touching it"
    exit 1
fi
unset QAVLIN_ROOT
# The package's own servers only: run from the installed program (or what is left of it after
# a removal) in this machine's file system, so that another server on the machine, or one in
# a container beside it, is never counted.
own_servers() {
    local pid count=0
    for pid in $(pgrep -x QavlinServer); do
        [ "$(readlink "/proc/$pid/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ] || continue
        case "$(readlink "/proc/$pid/exe")" in
        /usr/sbin/QavlinServer | "/usr/sbin/QavlinServer (deleted)") count=$((count + 1)) ;;
        esac
    done
    echo "$count"
}
work=$(mktemp -d /tmp/qav-deb.XXXXXX)
trap 'dpkg -P qavlin-server >/dev/null 2>&1; find /etc/systemd/system -name "qavlin*" -delete 2>/dev/null; rm -rf "$work"' EXIT

check "lintian: no error" "" "$(lintian --fail-on error "$deb" 2>&1 | grep '^E:')"
lintian --fail-on error "$deb" >/dev/null 2>&1
check "lintian: exit" 0 "$?"
# Built with Debian's hardening flags, and a manual page for every program.
check "lintian: no hardening or manual-page tag" "" \
    "$(lintian --display-info "$deb" 2>&1 | grep -E 'hardening-|no-manual-page|manpage-')"
# The debug information, split off into the -dbgsym package, found by each program's build id.
ddeb=${deb%/*}/$(basename "$deb" | sed 's/^qavlin-server_/qavlin-server-dbgsym_/; s/\.deb$/.ddeb/')
dpkg-deb -c "$ddeb" >"$work/ddeb.list" 2>&1
check "dbgsym package" 0 "$?"

dpkg -i "$deb" >"$work/dpkg.log" 2>&1
check "install" 0 "$?"
check "installed programs" "/usr/bin/qavclient /usr/sbin/QavlinServer /usr/sbin/qavboot /usr/sbin/qavenv /usr/sbin/qavpolicy /usr/sbin/qavusage" \
    "$(ls /usr/bin/qavclient /usr/sbin/QavlinServer /usr/sbin/qavboot /usr/sbin/qavenv /usr/sbin/qavpolicy /usr/sbin/qavusage | tr '\n' ' ' | sed 's/ $//')"
check "programs are stripped" "" "$(file -L /usr/sbin/QavlinServer /usr/sbin/qavusage | grep -v ', stripped')"
missing=
for program in /usr/bin/qavclient /usr/sbin/QavlinServer /usr/sbin/qavboot /usr/sbin/qavenv \
    /usr/sbin/qavpolicy /usr/sbin/qavusage; do
    id=$(readelf -n "$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" "$work/ddeb.list" || missing+=" $program"
done
check "dbgsym: the debug information of every program" "" "$missing"
check "manual pages" "" \
    "$(for page in man1/qavclient.1 man8/QavlinServer.8 man8/qavenv.8 man8/qavboot.8 man8/qavpolicy.8 man8/qavusage.8; do
        [ -f "/usr/share/man/$page.gz" ] || echo "$page"; done)"
check "the tools' versions" "qavclient qavenv qavboot qavpolicy qavusage" \
    "$(for tool in qavclient qavenv qavboot qavpolicy qavusage; do
        "$tool" --version | grep -qx "$tool (Qavlin Server) $(dpkg-query -W -f='${Version}' qavlin-server | cut -d- -f1)" && printf '%s ' "$tool"; done | sed 's/ $//')"
check "the log folder the defaults name" yes "$([ -d /var/log/qavlin ] && echo yes)"
# The seat services' account: a system account with no login, owning the logs' folder and
# the events' log, which qavlin-boot writes through the group.
check "the services' account" "qavlin /nonexistent /usr/sbin/nologin" \
    "$(getent passwd qavlin | awk -F: '$3 < 1000 {print $1, $6, $7}')"
check "the logs belong to it" "qavlin:qavlin drwxrwsr-x qavlin:qavlin -rw-rw-r--" \
    "$(stat -c '%U:%G %A' /var/log/qavlin) $(stat -c '%U:%G %A' /var/log/qavlin/events.log)"
check "installed units verify, with the manual pages they name" "" \
    "$(systemd-analyze verify /lib/systemd/system/qavlin-boot.service /lib/systemd/system/qavlin-service@.service /lib/systemd/system/qavlin-usage.service /lib/systemd/system/qavlin-usage-serve.service 2>&1)"
# Every unit the package ships is handled by its maintainer scripts: enabled or recorded,
# masked on remove and purged; the usage units stopped by prerm too. The seat services'
# template is never enabled: prerm stops its instances.
unhandled=
for unit in /lib/systemd/system/qavlin*.service; do
    name=$(basename "$unit")
    named=$name
    case $name in
    qavlin-boot.service) scripts="postinst postrm" ;;
    qavlin-service@.service) scripts="prerm" named='qavlin-service@$(' ;;
    *) scripts="postinst postrm prerm" ;;
    esac
    for script in $scripts; do
        grep -qF "$named" "/var/lib/dpkg/info/qavlin-server.$script" || unhandled+=" $script:$name"
    done
done
check "maintainer scripts handle every unit" "" "$unhandled"
# The usage units as an administrator enables them.
systemctl enable qavlin-usage.service qavlin-usage-serve.service >/dev/null 2>&1
# qavlin-usage is wanted by multi-user.target and by qavlin-boot.service: three links.
check "the usage units can be enabled" 3 \
    "$(find /etc/systemd/system -name 'qavlin-usage*.service' -type l | wc -l)"
check "units name the installed programs" "ExecStart=/usr/sbin/qavboot|ExecStart=/usr/sbin/QavlinServer|ExecStart=/usr/sbin/qavusage|ExecStart=/usr/sbin/qavusage" \
    "$(grep -h '^ExecStart=' /lib/systemd/system/qavlin-boot.service /lib/systemd/system/qavlin-service@.service /lib/systemd/system/qavlin-usage.service /lib/systemd/system/qavlin-usage-serve.service | cut -d' ' -f1 | tr '\n' '|' | sed 's/|$//')"
check "the alert rules and scrape example" yes \
    "$([ -f /usr/share/doc/qavlin-server/prometheus/qavlin-alerts.yml ] && [ -f /usr/share/doc/qavlin-server/prometheus/prometheus.yml ] && echo yes)"
check "sample model file" yes "$([ -f /usr/share/doc/qavlin-server/examples/models.lic ] && echo yes)"
check "machine state folder" yes "$([ -d /var/lib/qavlin ] && echo yes)"
check "defaults where an administrator looks: model file, log, the last runs' logs kept" \
    "/etc/qavlin/models.lic /var/log/qavlin/activity.log 5" \
    "$(qavenv get QAV_LIN_LICENSE) $(qavenv get QAV_LIN_LOGFILE) $(qavenv get QAV_LIN_LOGKEEP)"
check "the model file and the logrotate file are conffiles" \
    "/etc/qavlin/models.lic /etc/logrotate.d/qavlin-server" \
    "$(dpkg-query -W -f='${Conffiles}\n' qavlin-server | awk 'NF{print $1}' | tr '\n' ' ' | sed 's/ $//')"
check "the model file is the sample" "" "$(cmp /etc/qavlin/models.lic /usr/share/doc/qavlin-server/examples/models.lic)"
echo '! edited by the administrator' >>/etc/qavlin/models.lic
check "nothing started before it is configured" 0 "$(own_servers)"

# Configured as the README says, with the installed tools.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=2\n' "$port" >"$work/models.lic"
qavenv set QAV_LIN_LICENSE "$work/models.lic"
qavenv set QAV_LIN_LOGFILE "$work/activity.log"
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$port") [0-9A-F:]* 0A " /proc/net/tcp; }
check "start" "Starting QavlinServer..." "$(/usr/sbin/QavlinServer -start | head -1)"
eventually listening
check "a seat is taken" "take CAM: granted" "$(qavclient 127.0.0.1 "$port" take CAM)"
# The events go to /var/log/qavlin, and the package's logrotate file rotates them there.
check "events in /var/log/qavlin" "/var/log/qavlin/events.log 1" \
    "$(readlink /var/lib/qavlin/events.log) $(grep -c 'QavlinServer' /var/log/qavlin/events.log | awk '{print ($1>0)}')"
logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/qavlin-server
check "logrotate: the events rotated, a new log made for the account" "0 yes qavlin:qavlin 664" \
    "$? $([ -s /var/log/qavlin/events.log.1 ] && [ ! -s /var/log/qavlin/events.log ] && echo yes) $(stat -c '%U:%G %a' /var/log/qavlin/events.log)"

# An upgrade in place (the same package, numbered higher): the running service is stopped
# and started again with the new program, and keeps its settings.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/Version: 99.0.0/' "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$work/next.deb" >/dev/null
dpkg -i "$work/next.deb" >>"$work/dpkg.log" 2>&1
check "upgrade" "0 99.0.0" "$? $(dpkg-query -W -f='${Version}' qavlin-server)"
eventually listening
check "upgrade: the service runs again" SERVICE_RUNNING "$(/usr/sbin/QavlinServer -info | sed -n 2p)"
check "upgrade: it serves" "take CAM: granted" "$(qavclient 127.0.0.1 "$port" take CAM)"
check "upgrade: the edited model file stays" 1 "$(grep -c '^! edited by the administrator' /etc/qavlin/models.lic)"
check "upgrade: the run before is kept as activity.log.1" "1 1" \
    "$(grep -c 'Apply                    CAM   Successed' "$work/activity.log.1") $(grep -c '^computer name' "$work/activity.log.1")"

dpkg -r qavlin-server >>"$work/dpkg.log" 2>&1
check "remove" 0 "$?"
check "remove: the service is stopped" 0 "$(settled 0 own_servers)"
check "remove: programs gone" "" "$(ls /usr/sbin/QavlinServer /usr/bin/qavclient 2>/dev/null)"
check "remove: the activity log stays" 1 "$(grep -c 'Apply                    CAM   Successed' "$work/activity.log")"
check "remove: the machine variables stay" yes \
    "$(grep -q "^QAV_LIN_LOGFILE=$work/activity.log$" /var/lib/qavlin/machine-env && echo yes)"
check "remove: no service entry left" "" "$(ls /var/lib/qavlin/services/*.service 2>/dev/null)"

dpkg -P qavlin-server >>"$work/dpkg.log" 2>&1
check "purge" 0 "$?"
check "purge: machine state gone" no "$([ -e /var/lib/qavlin ] && echo yes || echo no)"
check "purge: the model file in /etc/qavlin gone" no "$([ -e /etc/qavlin/models.lic ] && echo yes || echo no)"
check "purge: the events' logs and the logrotate file gone" "" \
    "$(ls /var/log/qavlin/events.log* /etc/logrotate.d/qavlin-server 2>/dev/null)"
check "purge: no unit left enabled or masked" "" \
    "$(find /etc/systemd/system -name 'qavlin*' 2>/dev/null)"
check "purge: the activity log stays" yes "$([ -f "$work/activity.log" ] && echo yes)"

[ "$failures" -gt 0 ] && cat "$work/dpkg.log"
checks_done "debian package"
