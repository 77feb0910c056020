#!/usr/bin/env bash
# The installer package under Wine's msiexec, in the 32-bit lane: a silent install with the
# administrator's settings sets the machine variables, registers the event source, installs
# and starts the service, which answers a Linux client; a silent uninstall takes all of that
# away and keeps the activity log. Then an install with the defaults, and its uninstall.
# Runs alone (it restarts the lane's Wine session).
# Usage: msi_wine.sh PACKAGE LINUX_CLIENT BUILD_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
client=$2
build=$(cd "$3" && pwd)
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
    run msiexec /x "$(winpath "$package")" /qn >/dev/null
    "$here/../../scripts/wine-stop.sh"
    rm -rf "$work"
}
trap finish EXIT

environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QavlinServer'
installed=$WINEPREFIX/drive_c/Program\ Files/Qavlin\ Server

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
check "install: programs" "QavlinServer.exe qavclient.exe qavenv.exe qavusage.exe" \
    "$(cd "$installed" && ls QavlinServer.exe qavclient.exe qavenv.exe qavusage.exe | tr '\n' ' ' | sed 's/ $//')"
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
check "uninstall: activity log kept" 1 "$(grep -c 'Apply' "$work/activity.log")"

# Install with the defaults: the sample model file and a log under the common data folder.
run msiexec /i "$(winpath "$package")" /qn >/dev/null
check "defaults: model file" 'C:\Program Files\Qavlin Server\models.lic' \
    "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "defaults: log" 'C:\ProgramData\Qavlin Server\activity.log' \
    "$(reg_value "$environment" QAV_LIN_LOGFILE)"
run msiexec /x "$(winpath "$package")" /qn >/dev/null
check "defaults: uninstalled" absent "$(reg_value "$environment" QAV_LIN_LICENSE)"

checks_done "msi"
