#!/usr/bin/env bash
# The installer package under Wine's msiexec, in the 32-bit lane: a silent install with the
# administrator's settings sets the machine variables, registers the event source, installs
# and starts the service, which answers a Linux client; a silent uninstall takes all of that
# away and keeps the activity log. Then an install with the defaults, and its uninstall; an
# upgrade to the next version and an attempt to go back. Before all that, what the package
# holds: stripped programs with their versions in the File table, and the tables that refuse
# a downgrade.
# Runs alone (it restarts the lane's Wine session).
# Usage: msi_wine.sh PACKAGE LINUX_CLIENT BUILD_DIR NEXT_PACKAGE
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
client=$2
build=$(cd "$3" && pwd)
next=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export QAV_WINE_LANE=32
source "$here/../../scripts/wine-lane.sh"
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
work=$(mktemp -d /tmp/qav-msi.XXXXXX)

winpath() { echo "Z:${1//\//\\}"; }
run() { timeout 300 "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# The data of one registry value, or "absent".
reg_value() {
    local out
    out=$(run reg query "$1" /v "$2") || true
    out=$(grep -F "$2" <<<"$out" | sed -E 's/^ *[^ ]+ +REG_[A-Z_]+ +//')
    echo "${out:-absent}"
}
reg_key() { run reg query "$1" >/dev/null 2>&1 && echo present || echo absent; }
state() { run "$build/service/QavlinServer.exe" -info | sed -n 2p; }
finish() {
    run msiexec /x "$(winpath "$next")" /qn >/dev/null
    run msiexec /x "$(winpath "$package")" /qn >/dev/null
    "$here/../../scripts/wine-stop.sh"
    rm -rf "$work"
}
trap finish EXIT

environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QavlinServer'
installed=$WINEPREFIX/drive_c/Program\ Files/Qavlin\ Server

# What the package holds, read with msitools.
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
check "package: program versions" \
    "QavlinServerExe 1.0.0.0 1033|QavenvExe 1.0.0.0 1033|QavclientExe 1.0.0.0 1033|QavusageExe 1.0.0.0 1033|QavpolicyExe 1.0.0.0 1033" \
    "$(table "$package" File | awk -F'\t' '$1 ~ /Exe$/ {print $1, $5, $6}' | tr '\n' '|' | sed 's/|$//')"
shipped=$build/packaging/windows/shipped
check "package: programs without debug sections, linked to their debug files" "0 5 5" \
    "$(cat "$shipped"/*.exe | grep -c '\.debug_') \
$(for p in "$shipped"/*.exe; do i686-w64-mingw32-objdump -h "$p"; done | grep -c gnu_debuglink) \
$(ls "$build"/debug/*.exe.debug | wc -l)"
check "package: the service program is small" yes \
    "$([ "$(stat -c %s "$shipped/QavlinServer.exe")" -lt 1000000 ] && echo yes)"
# A downgrade is refused by these, in the order they run in both sequences: the related
# products are looked for first, a newer one sets WIX_DOWNGRADE_DETECTED (detect only, from
# this version up, not this one), and the launch condition refuses it.
check "package: newer versions detected only" "1.0.0  2 WIX_DOWNGRADE_DETECTED" \
    "$(table "$package" Upgrade | awk -F'\t' '$7=="WIX_DOWNGRADE_DETECTED" {print $2, $3, $5, $7}')"
check "package: launch condition" "NOT WIX_DOWNGRADE_DETECTED" "$(table "$package" LaunchCondition | cut -f1)"
for sequence in InstallExecuteSequence InstallUISequence; do
    check "package: $sequence looks for related products before the launch conditions" \
        "FindRelatedProducts LaunchConditions" \
        "$(table "$package" "$sequence" | sort -t$'\t' -k3 -n | cut -f1 | grep -E '^(FindRelatedProducts|LaunchConditions)$' | tr '\n' ' ' | sed 's/ $//')"
done
check "package: secure properties" yes \
    "$(table "$package" Property | grep -q '^SecureCustomProperties.*WIX_DOWNGRADE_DETECTED' && echo yes)"

"$here/../../scripts/wine-stop.sh"
"$here/../../scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 </dev/null  # a running session
run "$build/service/QavlinServer.exe" -remove >/dev/null  # a leftover of an earlier run

# Install with the administrator's settings.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\r\nINCREMENT MODEL=CAM CK=2\r\n' "$port" >"$work/models.lic"
models=$(winpath "$work/models.lic")
log=$(winpath "$work/activity.log")
run msiexec /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" >/dev/null
check "install: exit" 0 "$?"
check "install: model file variable" "$models" "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "install: log variable" "$log" "$(reg_value "$environment" QAV_LIN_LOGFILE)"
check "install: programs" "QavlinServer.exe qavclient.exe qavenv.exe qavpolicy.exe qavusage.exe" \
    "$(cd "$installed" && ls QavlinServer.exe qavclient.exe qavenv.exe qavpolicy.exe qavusage.exe | tr '\n' ' ' | sed 's/ $//')"
check "install: the stripped programs" "" \
    "$(for p in QavlinServer qavclient qavenv qavusage qavpolicy; do cmp -s "$installed/$p.exe" "$shipped/$p.exe" || echo "$p differs"; done)"
check "install: no seat policy unless asked for" "" \
    "$(reg_value "$environment" QAV_LIN_POLICY | sed 's/^absent$//')"
check "install: sample and documents" "README.md protocol.md models.lic" \
    "$(cd "$installed" && ls models.lic docs/README.md docs/protocol.md | xargs -n1 basename | tr '\n' ' ' | sed 's/ $//')"
check "install: event source" 'C:\Program Files\Qavlin Server\QavlinServer.exe' \
    "$(reg_value "$source_key" EventMessageFile)"
check "install: event types" 0x7 "$(reg_value "$source_key" TypesSupported)"
for _ in $(seq 1 30); do [ "$(state)" = SERVICE_RUNNING ] && break; sleep 1; done
check "install: service running" SERVICE_RUNNING "$(state)"
check "install: automatic start" 0x2 \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' Start)"
check "install: as LocalSystem" LocalSystem \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' ObjectName)"
check "served" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM 10000)"
check "logged" 1 "$(grep -c 'Apply' "$work/activity.log")"
# The installed usage tool finds the log and the model file through the variables it set.
check "seats in use" "CAM 2 1 1" \
    "$(run "$installed/qavusage.exe" now | tr -d '\r' | awk '$1=="CAM"{print $1,$2,$3,$4}')"
# It asks the Windows service manager whether the server runs: a stopped one holds no seats.
check "usage: the service runs" "The service QavlinServer is running." \
    "$(run "$installed/qavusage.exe" now | head -1)"
# The installed monitoring, a console program, answers Prometheus' scrapes from Linux while
# the service serves.
"$client" 127.0.0.1 "$port" take CAM 10000 >/dev/null
"$client" 127.0.0.1 "$port" take CAM 10000 >/dev/null  # refused: CAM has 2 seats
metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
timeout 600 "$wine" "$installed/qavusage.exe" serve --listen "127.0.0.1:$metrics_port" --poll 200 \
    </dev/null >/dev/null 2>"$work/serve.log" &
metric() {
    curl -s -m 10 "http://127.0.0.1:$metrics_port/metrics" | tr -d '\r' | awk -v name="$1" '$1==name{print $2}'
}
until_metric() {
    local got
    for _ in $(seq 1 120); do
        got=$(metric "$1")
        [ "$got" = "$2" ] && break
        sleep 1
    done
    echo "$got"
}
check "serve under Windows: seats in use, scraped from Linux" 2 \
    "$(until_metric 'qavlin_model_seats_in_use{model="CAM"}' 2)"
check "serve under Windows: refusals" 1 "$(metric 'qavlin_model_takes_refused_total{model="CAM",reason="no_seat"}')"
check "serve under Windows: the service runs" 1 "$(metric qavlin_service_running)"
run "$build/service/QavlinServer.exe" -stop >/dev/null
for _ in $(seq 1 30); do [ "$(state)" = SERVICE_STOPPED ] && break; sleep 1; done
check "usage: a stopped service holds no seats, and has none free" "Stopped: CAM 2 0 0" \
    "$(run "$installed/qavusage.exe" now | awk 'NR==1{printf "%s ", $1} $1=="CAM"{print $1,$2,$3,$4}')"
check "serve under Windows: a stopped service holds no seats" 0 \
    "$(until_metric 'qavlin_model_seats_in_use{model="CAM"}' 0)"
check "serve under Windows: a stopped service has no seat free" 0 \
    "$(until_metric 'qavlin_model_seats_free{model="CAM"}' 0)"
run taskkill /f /im qavusage.exe >/dev/null

# Uninstall: the service, the variables, the event source and the files go; the log stays.
run msiexec /x "$(winpath "$package")" /qn >/dev/null
check "uninstall: exit" 0 "$?"
check "uninstall: service gone" "can't OpenService QavlinServer " \
    "$(run "$build/service/QavlinServer.exe" -info)"
check "uninstall: no answer" "take CAM: could not reach the server" \
    "$("$client" 127.0.0.1 "$port" take CAM 1000)"
check "uninstall: model file variable" absent "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "uninstall: log variable" absent "$(reg_value "$environment" QAV_LIN_LOGFILE)"
check "uninstall: event source" absent "$(reg_key "$source_key")"
check "uninstall: files" absent "$([ -e "$installed/QavlinServer.exe" ] && echo present || echo absent)"
check "uninstall: activity log kept" 3 "$(grep -c 'Apply' "$work/activity.log")"

# Install with the defaults: the sample model file and a log under the common data folder.
run msiexec /i "$(winpath "$package")" /qn >/dev/null
check "defaults: model file" 'C:\Program Files\Qavlin Server\models.lic' \
    "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "defaults: log" 'C:\ProgramData\Qavlin Server\activity.log' \
    "$(reg_value "$environment" QAV_LIN_LOGFILE)"
run msiexec /x "$(winpath "$package")" /qn >/dev/null
check "defaults: uninstalled" absent "$(reg_value "$environment" QAV_LIN_LICENSE)"

# With a seat policy: POLICYFILE sets its variable, and the service decides as it says
# (the Linux client reaches Wine from 127.0.0.1, which this policy denies CAM).
printf 'GROUP here 127.0.0.1
DENY MODEL=CAM GROUPS=here
' >"$work/policy.txt"
policy=$(winpath "$work/policy.txt")
run msiexec /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" "POLICYFILE=$policy" >/dev/null
check "policy: exit" 0 "$?"
check "policy: its variable" "$policy" "$(reg_value "$environment" QAV_LIN_POLICY)"
for _ in $(seq 1 30); do [ "$(state)" = SERVICE_RUNNING ] && break; sleep 1; done
check "policy: a denied address is refused" "take CAM: refused" "$("$client" 127.0.0.1 "$port" take CAM 10000)"
check "policy: checked by qavpolicy" "a take of CAM by 127.0.0.1: refused by line 2 (DENY MODEL=CAM GROUPS=here): the address is in a group denied this model" \
    "$(run "$installed/qavpolicy.exe" explain "$policy" 127.0.0.1 CAM)"
run msiexec /x "$(winpath "$package")" /qn >/dev/null
check "policy: its variable goes with the package" absent "$(reg_value "$environment" QAV_LIN_POLICY)"

# An upgrade in place: the next version replaces this one, and the service serves on.
products() {
    run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
        awk '/DisplayName/ && /Qavlin Server/ {name=1} /DisplayVersion/ {v=$NF} /^HKEY/ {if (name) print v; name=0}
             END {if (name) print v}' | sort | tr '\n' ' ' | sed 's/ $//'
}
next_version=$(table "$next" Property | awk -F'\t' '$1=="ProductVersion" {print $2}')
run msiexec /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" >/dev/null
check "upgrade: first version" 1.0.0 "$(products)"
run msiexec /i "$(winpath "$next")" /qn "MODELFILE=$models" "LOGFILE=$log" >/dev/null
check "upgrade: exit" 0 "$?"
check "upgrade: one product, the next version" "$next_version" "$(products)"
for _ in $(seq 1 30); do [ "$(state)" = SERVICE_RUNNING ] && break; sleep 1; done
check "upgrade: served" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM 10000)"
# Back to the older version: Windows refuses it by the tables checked above. Wine's msiexec
# may install it anyway; that is Wine's and is said, not failed.
run msiexec /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" >/dev/null
downgrade=$?
if [ "$downgrade" -ne 0 ]; then
    check "downgrade: refused, the next version stays" "$next_version" "$(products)"
else
    echo "note: Wine's msiexec installed the older package over the newer one (products now:" \
        "$(products)); the tables that refuse it on Windows are checked above"
fi

checks_done "msi"
