#!/usr/bin/env bash
# The installer package under Wine's msiexec, in the 32-bit lane: a silent install with the
# administrator's settings sets the machine variables, registers the event source, installs
# and starts the service, which answers a Linux client; a silent uninstall takes all of that
# away and keeps the activity log. Then an install with the defaults, and its uninstall; an
# upgrade to the next version and an attempt to go back. Before all that, what the package
# holds: stripped programs with their versions in the File table, and the tables that refuse
# a downgrade.
# Runs alone (it restarts the lane's Wine session).
# Usage: msi_wine.sh PACKAGE LINUX_CLIENT BUILD_DIR NEXT_PACKAGE LINUX_QAVUSAGE SAMPLE_HISTORY
# (the last two from the Linux build: its qavusage, and the program that writes a made-up
# history)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
# Each Windows program here runs under Wine's 32-bit build through qemu: one msiexec took 9 to
# 38 s on a busy machine, and the others seconds each. So any one program, and any wait for
# the other side (each look at which starts such a program), may take ten minutes before the
# test gives up on it; they look once a second. A run that ends early ends the wait early.
patience=600
poll_s=1
package=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
client=$2
build=$(cd "$3" && pwd)
next=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
linux_usage=$5
sample_history=$6
for program in "$linux_usage" "$sample_history"; do
    if [ ! -x "$program" ]; then
        echo "msi: the Linux build's $program is missing: build the linux preset first" >&2
        exit 1
    fi
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export QAV_WINE_LANE=32
source "$here/../../scripts/wine-lane.sh"
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
work=$(mktemp -d /tmp/qav-msi.XXXXXX)

winpath() { echo "Z:${1//\//\\}"; }
run() { timeout "$patience" "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# `msi ARGS...`: msiexec with ARGS and a log of its own (the text in $work/msi.txt); prints
# how the installer says it ended, "succeeded" or "failed" (the log's last word on its INSTALL
# action), or what came instead. The log says it, not the exit status alone: under the
# emulator on a busy machine Wine's server kills a process that is slow to go once its last
# thread has ended (SIGKILL, so 137, as a time-out's would be too), and the status goes
# with it. An exit status that did come through must agree: 0, or 1603 (67 to Linux).
msi() {
    local code said
    rm -f "$work/msi.log"
    run msiexec "$@" /l "$(winpath "$work/msi.log")" >/dev/null
    code=$?
    tr -d '\000\r' <"$work/msi.log" >"$work/msi.txt" 2>/dev/null
    said=$(sed -n 's/^Action ended [0-9:]*: INSTALL\. Return value \([01]\)\.$/\1/p' "$work/msi.txt" | tail -1)
    case "$said:$code" in
        1:0 | 1:137) echo succeeded ;;
        0:67 | 0:137) echo failed ;;
        *) echo "exit $code, the log's last word: ${said:-none}" ;;
    esac
}
# The data of one registry value, or "absent".
reg_value() {
    local out
    out=$(run reg query "$1" /v "$2") || true
    out=$(grep -F "$2" <<<"$out" | sed -E 's/^ *[^ ]+ +REG_[A-Z_]+ +//')
    echo "${out:-absent}"
}
reg_key() { run reg query "$1" >/dev/null 2>&1 && echo present || echo absent; }
state() { run "$build/service/QavlinServer.exe" -info | sed -n 2p; }
# The service says it runs before it listens: a client waits for the port (Wine's sockets are
# the machine's own).
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }
# The versions of the package installed, from Apps & Features.
products() {
    run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
        awk '/DisplayName/ && /Qavlin Server/ {name=1} /DisplayVersion/ {v=$NF} /^HKEY/ {if (name) print v; name=0}
             END {if (name) print v}' | sort | tr '\n' ' ' | sed 's/ $//'
}
finish() {
    [ -n "${keeper:-}" ] && kill "$keeper" 2>/dev/null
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
    "QavlinServerExe 1.0.0.0 1033|QavenvExe 1.0.0.0 1033|QavclientExe 1.0.0.0 1033|QavusageExe 1.0.0.0 1033|QavpolicyExe 1.0.0.0 1033|MonitorExe 1.0.0.0 1033|HistoryExe 1.0.0.0 1033" \
    "$(table "$package" File | awk -F'\t' '$1 ~ /Exe$/ {print $1, $5, $6}' | tr '\n' '|' | sed 's/|$//')"
shipped=$build/packaging/windows/shipped
check "package: programs without debug sections, linked to their debug files" "0 5 5" \
    "$(cat "$shipped"/*.exe | grep -c '\.debug_') \
$(for p in "$shipped"/*.exe; do i686-w64-mingw32-objdump -h "$p"; done | grep -c gnu_debuglink) \
$(ls "$build"/debug/*.exe.debug | wc -l)"
# Stripped, it is under 2 MB: 0.9 MB of it is the seat pool's HTTP client and JSON reader.
check "package: the service program is small" yes \
    "$([ "$(stat -c %s "$shipped/QavlinServer.exe")" -lt 2000000 ] && echo yes)"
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
# (grep -c, not -q, after a pipe: with pipefail, a grep -q that stops at the first match can
# fail the pipe whose writer it left behind.)
check "package: secure properties" 1 \
    "$(table "$package" Property | grep -c '^SecureCustomProperties.*WIX_DOWNGRADE_DETECTED')"
# An upgrade removes the older version before it installs anything.
check "package: the older version removed first" "InstallValidate RemoveExistingProducts InstallInitialize" \
    "$(table "$package" InstallExecuteSequence | sort -t$'\t' -k3 -n | cut -f1 |
        grep -E '^(InstallValidate|RemoveExistingProducts|InstallInitialize)$' | tr '\n' ' ' | sed 's/ $//')"
# One program a component, each the component's key path, and no hash for a versioned file.
# (Five programs, and the usage tool's two services, each a copy of qavusage.)
check "package: each program its own component and key path" 7 \
    "$(table "$package" Component | awk -F'\t' '$6 ~ /Exe$/ {print $1}' | sort -u | wc -l)"
check "package: programs and their components" 7 \
    "$(table "$package" File | awk -F'\t' '$1 ~ /Exe$/ {print $2}' | sort -u | wc -l)"
check "package: no hash rows for versioned files" "" \
    "$(table "$package" MsiFileHash | cut -f1 | grep 'Exe$')"
check "package: the message file is an expandable string" '#%[#QavlinServerExe]' \
    "$(table "$package" Registry | awk -F'\t' '$4=="EventMessageFile" {print $5}' | sort -u)"
# The service: a description, and restarted after a crash (Windows Installer 5 sets the
# recovery; Wine's msiexec does not, so the table is what is checked).
check "package: the service's description" yes \
    "$(table "$package" ServiceInstall | awk -F'\t' '$2=="QavlinServer" && $13 ~ /seats/ {print "yes"}')"
check "package: recovery restarts the service" "QavlinServer 5 86400 1[~]1[~]1 5000[~]5000[~]60000 Service" \
    "$(table "$package" MsiServiceConfigFailureActions | awk -F'\t' '{print $2, $3, $4, $7, $8, $9}')"
check "package: recovery set after the service is installed" "InstallServices MsiConfigureServices StartServices" \
    "$(table "$package" InstallExecuteSequence | sort -t$'\t' -k3 -n | cut -f1 |
        grep -E '^(InstallServices|MsiConfigureServices|StartServices)$' | tr '\n' ' ' | sed 's/ $//')"
# The usage tool's services start delayed at boot, after the seat server (Windows Installer
# 5 sets it, Wine's does not).
check "package: the usage services start delayed" "QavlinUsageMonitor 3 1|QavlinUsageHistory 3 1" \
    "$(table "$package" MsiServiceConfig | awk -F'\t' '{print $2, $4, $5}' | sort -r | tr '\n' '|' | sed 's/|$//')"
# Apps & Features: an icon, no "Change", where the programs and the documents are.
check "package: Apps & Features" "ARPNOMODIFY=1 ARPPRODUCTICON=QavlinIcon" \
    "$(table "$package" Property | awk -F'\t' '$1 ~ /^ARP(NOMODIFY|PRODUCTICON)$/ {print $1 "=" $2}' | sort | tr '\n' ' ' | sed 's/ $//')"
check "package: the icon" "QavlinIcon" "$(table "$package" Icon | cut -f1)"
# The firewall rule: only with FIREWALL=1, for the service program whatever its port, added
# by netsh from the system folder as the system (type 3122: a program a property names, 50,
# deferred and not impersonated, 3072); taken
# away on uninstall, but not by the uninstall of an older version during an upgrade.
check "package: firewall rule added only when asked" \
    'FIREWALL = "1" AND NOT REMOVE = "ALL"|3122|advfirewall firewall add rule name="Qavlin Server" dir=in action=allow protocol=TCP program="[#QavlinServerExe]" enable=yes' \
    "$(join -t$'\t' <(table "$package" InstallExecuteSequence | sort) <(table "$package" CustomAction | sort) |
        awk -F'\t' '$1=="FirewallRuleAdd" {print $2 "|" $4 "|" $6}')"
check "package: firewall rule removed on uninstall, kept by an upgrade" \
    '(REMOVE = "ALL" AND NOT UPGRADINGPRODUCTCODE) OR FIREWALL = "1"' \
    "$(table "$package" InstallExecuteSequence | awk -F'\t' '$1=="FirewallRuleClear" {print $2}')"
check "package: netsh from the system folder" '[SystemFolder]netsh.exe' \
    "$(table "$package" CustomAction | awk -F'\t' '$1=="NetshPath" {print $4}')"

"$here/../../scripts/wine-stop.sh"
"$here/../../scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 </dev/null  # a running session
# One ordinary Wine process for the whole test (a pause that reads a pipe nobody writes)
# keeps the session, and with it the service, up between the programs the test runs. The
# session's own persistence was seen lost on a busy machine: every program then booted a
# session of its own, the automatic service came and went with each, and a client between
# two programs found nobody listening.
mkfifo "$work/keeper"
exec 8<>"$work/keeper"
"$wine" cmd /c pause <&8 >/dev/null 2>&1 &
keeper=$!
exec 8>&-
run "$build/service/QavlinServer.exe" -remove >/dev/null  # a leftover of an earlier run
rm -rf "$installed" "$WINEPREFIX/drive_c/Qavlin"  # files an interrupted run left

# A model file or seat policy the service could not read fails the install, and the
# message names the path; nothing is installed. The log is read once msiexec has ended, from
# a file: a grep -q at the end of a pipe could end before the writer and, with pipefail,
# fail the pipe although it found the message.
printf 'SERVER localhost ANY 7611\r\nINCREMENT MODEL=CAM CK=2\r\n' >"$work/good.lic"
mkdir -p "$work/folder.lic"
while IFS='|' read -r name settings said; do
    # shellcheck disable=SC2086  # the settings of each case are words
    outcome=$(msi /i "$(winpath "$package")" /qn $settings)
    said_it=$(grep -qF "$said" "$work/msi.txt" && echo yes)
    check "refused: $name" "failed yes " "$outcome $said_it $(products)"
    [ "$said_it" = yes ] || grep -iE 'cannot be read|cannot be used|error|return value 0' "$work/msi.txt" | head -5
done <<EOF_CASES
a missing model file|MODELFILE=$(winpath "$work/missing.lic")|The model file $(winpath "$work/missing.lic") cannot be read: there is no such file. Give MODELFILE
a folder as the model file|MODELFILE=$(winpath "$work/folder.lic")|The model file $(winpath "$work/folder.lic") cannot be read: it is a folder, not a file.
a missing seat policy|MODELFILE=$(winpath "$work/good.lic") POLICYFILE=$(winpath "$work/missing.txt")|The seat policy file $(winpath "$work/missing.txt") cannot be read: there is no such file. Give POLICYFILE
a pool setting that cannot be used|MODELFILE=$(winpath "$work/good.lic") POOL=office@https://10.0.0.5:2379|The seat pool setting office@https://10.0.0.5:2379 cannot be used: "https://10.0.0.5:2379" does not begin with http://. Give POOL the form
EOF_CASES

# Install with the administrator's settings.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\r\nINCREMENT MODEL=CAM CK=2\r\n' "$port" >"$work/models.lic"
models=$(winpath "$work/models.lic")
log=$(winpath "$work/activity.log")
check "install: succeeded" succeeded "$(msi /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log")"
check "install: model file variable" "$models" "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "install: log variable" "$log" "$(reg_value "$environment" QAV_LIN_LOGFILE)"
check "install: programs" "QavlinServer.exe qavclient.exe qavenv.exe qavpolicy.exe qavusage.exe" \
    "$(cd "$installed" && ls QavlinServer.exe qavclient.exe qavenv.exe qavpolicy.exe qavusage.exe | tr '\n' ' ' | sed 's/ $//')"
check "install: the stripped programs" "" \
    "$(for p in QavlinServer qavclient qavenv qavusage qavpolicy; do cmp -s "$installed/$p.exe" "$shipped/$p.exe" || echo "$p differs"; done)"
check "install: no seat policy unless asked for" "" \
    "$(reg_value "$environment" QAV_LIN_POLICY | sed 's/^absent$//')"
check "install: no seat pool unless asked for" "" \
    "$(reg_value "$environment" QAV_LIN_POOL | sed 's/^absent$//')"
check "install: sample and documents" "README.md protocol.md models.lic" \
    "$(cd "$installed" && ls models.lic docs/README.md docs/protocol.md | xargs -n1 basename | tr '\n' ' ' | sed 's/ $//')"
check "install: event source" 'C:\Program Files\Qavlin Server\QavlinServer.exe' \
    "$(reg_value "$source_key" EventMessageFile)"
check "install: event types" 0x7 "$(reg_value "$source_key" TypesSupported)"
check "install: service running" SERVICE_RUNNING "$(settled SERVICE_RUNNING state)"
check "install: automatic start" 0x2 \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' Start)"
check "install: as LocalSystem" LocalSystem \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' ObjectName)"
check "install: the image path quoted" '"C:\Program Files\Qavlin Server\QavlinServer.exe"' \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' ImagePath)"
check "install: the service's description" 1 \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' Description | grep -c 'seats')"
check "install: earlier runs' logs kept" 5 "$(reg_value "$environment" QAV_LIN_LOGKEEP)"
product_key="HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\\$(table "$package" Property | awk -F'\t' '$1=="ProductCode" {print $2}')"
check "install: Apps & Features" \
    'C:\Program Files\Qavlin Server\|C:\Program Files\Qavlin Server\docs\|C:\Program Files\Qavlin Server\docs\README.md|0x1' \
    "$(reg_value "$product_key" InstallLocation)|$(reg_value "$product_key" HelpLink)|$(reg_value "$product_key" Readme)|$(reg_value "$product_key" NoModify)"
# The icon (DisplayIcon) and the estimated size are Windows' own, from the tables and the
# costing; Wine's msiexec writes no icon and no true size, so the icon is checked in the tables.
eventually listening "$port"
check "served" "take CAM: granted" "$("$client" 127.0.0.1 "$port" take CAM $((patience * 1000)))"
check "logged" 1 "$(grep -c 'Apply' "$work/activity.log")"
# The installed usage tool finds the log and the model file through the variables it set.
check "seats in use" "CAM 2 1 1" \
    "$(run "$installed/qavusage.exe" now | tr -d '\r' | awk '$1=="CAM"{print $1,$2,$3,$4}')"
# It asks the Windows service manager whether the server runs: a stopped one holds no seats.
check "usage: the service runs" "The service QavlinServer is running." \
    "$(run "$installed/qavusage.exe" now | head -1)"
# The installed monitoring, a console program, answers Prometheus' scrapes from Linux while
# the service serves.
"$client" 127.0.0.1 "$port" take CAM $((patience * 1000)) >/dev/null
"$client" 127.0.0.1 "$port" take CAM $((patience * 1000)) >/dev/null  # refused: CAM has 2 seats
metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
timeout $((3 * patience)) "$wine" "$installed/qavusage.exe" serve --listen "127.0.0.1:$metrics_port" --poll 200 \
    </dev/null >/dev/null 2>"$work/serve.log" &
metric() {
    curl -s -m "$patience" "http://127.0.0.1:$metrics_port/metrics" | tr -d '\r' | awk -v name="$1" '$1==name{print $2}'
}
until_metric() { settled "$2" metric "$1"; }
check "serve under Windows: seats in use, scraped from Linux" 2 \
    "$(until_metric 'qavlin_model_seats_in_use{model="CAM"}' 2)"
check "serve under Windows: refusals" 1 "$(metric 'qavlin_model_takes_refused_total{model="CAM",reason="no_seat"}')"
check "serve under Windows: the service runs" 1 "$(metric qavlin_service_running)"
run "$build/service/QavlinServer.exe" -stop >/dev/null
settled SERVICE_STOPPED state >/dev/null
check "usage: a stopped service holds no seats, and has none free" "Stopped: CAM 2 0 0" \
    "$(run "$installed/qavusage.exe" now | awk 'NR==1{printf "%s ", $1} $1=="CAM"{print $1,$2,$3,$4}')"
check "serve under Windows: a stopped service holds no seats" 0 \
    "$(until_metric 'qavlin_model_seats_in_use{model="CAM"}' 0)"
check "serve under Windows: a stopped service has no seat free" 0 \
    "$(until_metric 'qavlin_model_seats_free{model="CAM"}' 0)"
run taskkill /f /im qavusage.exe >/dev/null

# The usage history on Windows: the installed collector stores the run, stop included, in a
# SQLite file, and the installed report reads it back.
history=$work/history.db
today=$(date +%Y-%m-%d)
run "$installed/qavusage.exe" collect --once --db "$(winpath "$history")" >/dev/null
check "history under Windows: collected" 0 "$?"
check "history under Windows: requests, taken, refused, peak of the run" "3 2 1 2" \
    "$(run "$installed/qavusage.exe" report --db "$(winpath "$history")" --from "$today" --to "$today" \
        --format csv | awk -F, '$2=="CAM" {print $8, $9, $10, $5}')"
# The same history read by both builds gives the same reports: the page byte for byte, the
# table and CSV but for Windows' line ends on the console. A made-up month that ended before
# today, as a report up to now changes with the second it is made.
"$sample_history" "$work/sample.db" 2026-01-05 20 >/dev/null
report_args=(--from 2026-01-05 --to 2026-01-24)
# "same" when both wrote the same report, and it is not empty.
same() { [ -s "$2" ] && cmp -s "$1" "$2" && echo same; }
run "$installed/qavusage.exe" report --db "$(winpath "$work/sample.db")" "${report_args[@]}" \
    --format html --output "$(winpath "$work/windows.html")" >/dev/null
"$linux_usage" report --db "$work/sample.db" "${report_args[@]}" --format html --output "$work/linux.html"
check "history under Windows: the HTML report as the Linux build's" same \
    "$(same "$work/windows.html" "$work/linux.html")"
for format in table csv clients-csv; do
    run "$installed/qavusage.exe" report --db "$(winpath "$work/sample.db")" "${report_args[@]}" \
        --format "$format" >"$work/windows.$format"
    "$linux_usage" report --db "$work/sample.db" "${report_args[@]}" --format "$format" >"$work/linux.$format"
    check "history under Windows: the $format report as the Linux build's" same \
        "$(same "$work/windows.$format" "$work/linux.$format")"
done

# Uninstall: the service, the variables, the event source and the files go; the log stays.
check "uninstall: succeeded" succeeded "$(msi /x "$(winpath "$package")" /qn)"
check "uninstall: service gone" "can't OpenService QavlinServer " \
    "$(run "$build/service/QavlinServer.exe" -info)"
check "uninstall: no answer" "take CAM: could not reach the server" \
    "$("$client" 127.0.0.1 "$port" take CAM 1000)"
check "uninstall: model file variable" absent "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "uninstall: log variable" absent "$(reg_value "$environment" QAV_LIN_LOGFILE)"
check "uninstall: event source" absent "$(reg_key "$source_key")"
check "uninstall: logs kept variable" absent "$(reg_value "$environment" QAV_LIN_LOGKEEP)"
check "uninstall: the remembered folder" absent "$(reg_key 'HKLM\Software\Qavlin Server')"
check "uninstall: files" absent "$([ -e "$installed/QavlinServer.exe" ] && echo present || echo absent)"
check "uninstall: activity log kept" 3 "$(grep -c 'Apply' "$work/activity.log")"

# Install with the defaults: the sample model file and a log under the common data folder.
msi /i "$(winpath "$package")" /qn >/dev/null
check "defaults: model file" 'C:\Program Files\Qavlin Server\models.lic' \
    "$(reg_value "$environment" QAV_LIN_LICENSE)"
check "defaults: log" 'C:\ProgramData\Qavlin Server\activity.log' \
    "$(reg_value "$environment" QAV_LIN_LOGFILE)"
msi /x "$(winpath "$package")" /qn >/dev/null
check "defaults: uninstalled" absent "$(reg_value "$environment" QAV_LIN_LICENSE)"

# With a seat policy: POLICYFILE sets its variable, and the service decides as it says
# (the Linux client reaches Wine from 127.0.0.1, which this policy denies CAM).
printf 'GROUP here 127.0.0.1
DENY MODEL=CAM GROUPS=here
' >"$work/policy.txt"
policy=$(winpath "$work/policy.txt")
check "policy: succeeded" succeeded \
    "$(msi /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" "POLICYFILE=$policy")"
check "policy: its variable" "$policy" "$(reg_value "$environment" QAV_LIN_POLICY)"
settled SERVICE_RUNNING state >/dev/null
eventually listening "$port"
check "policy: a denied address is refused" "take CAM: refused" "$("$client" 127.0.0.1 "$port" take CAM $((patience * 1000)))"
check "policy: checked by qavpolicy" "a take of CAM by 127.0.0.1: refused by line 2 (DENY MODEL=CAM GROUPS=here): the address is in a group denied this model" \
    "$(run "$installed/qavpolicy.exe" explain "$policy" 127.0.0.1 CAM)"
check "policy: the pool's variable stays empty" "" \
    "$(reg_value "$environment" QAV_LIN_POOL | sed 's/^absent$//')"
msi /x "$(winpath "$package")" /qn >/dev/null
check "policy: its variable goes with the package" absent "$(reg_value "$environment" QAV_LIN_POLICY)"

# POOL sets the pool's variable, which the package takes away again. (No etcd answers at
# that address: the pool itself is tested with etcd in tests/pool.)
pool='office@http://127.0.0.1:1,http://[::1]:2'
check "pool: succeeded" succeeded "$(msi /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" "POOL=$pool")"
check "pool: its variable" "$pool" "$(reg_value "$environment" QAV_LIN_POOL)"
msi /i "$(winpath "$package")" /qn REINSTALL=ALL REINSTALLMODE=omus >/dev/null
check "pool: a repair keeps it" "$pool" "$(reg_value "$environment" QAV_LIN_POOL)"
msi /x "$(winpath "$package")" /qn >/dev/null
check "pool: its variable goes with the package" absent "$(reg_value "$environment" QAV_LIN_POOL)"

# The usage tool's services: MONITOR=1 installs qavusage serve and HISTORY=1 qavusage collect
# as services of their own. Prometheus' scrape reaches the monitor from Linux; a take shows
# in it and, once the history service stopped as the manager asks, in the history's report.
# A repair without the settings keeps both; uninstalling takes both away.
running() { [ "$(run net start | sed 's/^ *//' | grep -cxF "$1")" -gt 0 ] && echo running || echo "not running"; }
until_running() { settled "$2" running "$1"; }
metrics_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
history_db=$work/usage.db
check "usage services: succeeded" succeeded \
    "$(msi /i "$(winpath "$package")" /qn "MODELFILE=$models" "LOGFILE=$log" MONITOR=1 \
        "MONITORPORT=$metrics_port" HISTORY=1 "HISTORYFILE=$(winpath "$history_db")")"
check "usage services: the monitor runs" running "$(until_running 'Qavlin Server usage monitor' running)"
check "usage services: the history runs" running "$(until_running 'Qavlin Server usage history' running)"
check "usage services: the monitor's command line" \
    "\"C:\\Program Files\\Qavlin Server\\QavlinUsageMonitor.exe\" --run-as-service QavlinUsageMonitor serve --listen 127.0.0.1:$metrics_port" \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\QavlinUsageMonitor' ImagePath)"
check "usage services: the monitor scraped from Linux" 1 "$(until_metric qavlin_service_running 1)"
settled SERVICE_RUNNING state >/dev/null
eventually listening "$port"
"$client" 127.0.0.1 "$port" take CAM $((patience * 1000)) >/dev/null
check "usage services: a take seen by the monitor" 1 "$(until_metric 'qavlin_model_seats_in_use{model="CAM"}' 1)"
# The collector has stored the take once the installed report (Windows' own SQLite, which
# minds the collector's locks) finds it; then it is stopped.
history_take() {
    run "$installed/qavusage.exe" report --db "$(winpath "$history_db")" --from "$(date +%Y-%m-%d)" \
        --to "$(date +%Y-%m-%d)" --format csv | awk -F, '$2=="CAM" {print $8, $9}'
}
check "usage services: the take stored by the history" "1 1" "$(settled "1 1" history_take)"
run net stop QavlinUsageHistory >/dev/null
check "usage services: the history stops when asked" "not running" \
    "$(until_running 'Qavlin Server usage history' 'not running')"
check "usage services: the take in the history" "1 1" \
    "$("$linux_usage" report --db "$history_db" --from "$(date +%Y-%m-%d)" --to "$(date +%Y-%m-%d)" \
        --format csv | awk -F, '$2=="CAM" {print $8, $9}')"
msi /i "$(winpath "$package")" /qn REINSTALL=ALL REINSTALLMODE=omus >/dev/null
check "usage services: a repair keeps them" "running running" \
    "$(until_running 'Qavlin Server usage monitor' running) $(until_running 'Qavlin Server usage history' running)"
check "usage services: a repair keeps their settings" "$metrics_port|$(winpath "$history_db")" \
    "$(reg_value 'HKLM\Software\Qavlin Server' MonitorPort)|$(reg_value 'HKLM\Software\Qavlin Server' HistoryFile)"
msi /x "$(winpath "$package")" /qn >/dev/null
check "usage services: gone with the package" "absent absent absent absent" \
    "$(reg_key 'HKLM\System\CurrentControlSet\Services\QavlinUsageMonitor') $(reg_key 'HKLM\System\CurrentControlSet\Services\QavlinUsageHistory') $(reg_key 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QavlinUsageMonitor') $(reg_key 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QavlinUsageHistory')"
check "usage services: no answer after" "" "$(curl -s -m 5 "http://127.0.0.1:$metrics_port/metrics")"

# What the administrator set survives a repair and an upgrade that do not name it. Installed
# to a folder of his own with a model file and a log; then the model file changed with
# qavenv to one with another port; then a repair as Apps & Features runs it, then an upgrade
# without any setting: the folder, the variables and the port stay his.
settings() {
    echo "$(reg_value "$environment" QAV_LIN_LICENSE)|$(reg_value "$environment" QAV_LIN_LOGFILE)|$(reg_value "$environment" QAV_LIN_LOGKEEP)|$(reg_value "$environment" QAV_LIN_POLICY | sed 's/^absent$//')"
}
serving() {
    settled SERVICE_RUNNING state >/dev/null
    eventually listening "$1"
    "$client" 127.0.0.1 "$1" take CAM $((patience * 1000))
}
image_path() { reg_value 'HKLM\System\CurrentControlSet\Services\QavlinServer' ImagePath; }
next_version=$(table "$next" Property | awk -F'\t' '$1=="ProductVersion" {print $2}')
own_dir=$WINEPREFIX/drive_c/Qavlin
rm -rf "$own_dir"
msi /i "$(winpath "$package")" /qn 'INSTALLDIR=C:\Qavlin\' "MODELFILE=$models" "LOGFILE=$log" LOGKEEP=3 >/dev/null
check "own folder: installed there" "yes absent" \
    "$([ -f "$own_dir/QavlinServer.exe" ] && echo yes) $([ -e "$installed/QavlinServer.exe" ] && echo present || echo absent)"
check "own folder: the service runs from it" '"C:\Qavlin\QavlinServer.exe"' "$(image_path)"
check "own folder: served" "take CAM: granted" "$(serving "$port")"
port2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\r\nINCREMENT MODEL=CAM CK=2\r\n' "$port2" >"$work/models2.lic"
models2=$(winpath "$work/models2.lic")
run "$own_dir/qavenv.exe" set QAV_LIN_LICENSE "$models2" >/dev/null
kept="$models2|$log|3|"
check "repair: succeeded" succeeded "$(msi /i "$(winpath "$package")" /qn REINSTALL=ALL REINSTALLMODE=omus)"
check "repair: the settings stay" "$kept" "$(settings)"
check "repair: served on the port qavenv set" "take CAM: granted" "$(serving "$port2")"
check "repair: the folder stays" '"C:\Qavlin\QavlinServer.exe"' "$(image_path)"
# A program removed by hand comes back with a repair, as each is its own component.
rm -f "$own_dir/qavusage.exe"
msi /i "$(winpath "$package")" /qn REINSTALL=ALL REINSTALLMODE=omus >/dev/null
check "repair: a missing tool restored" yes "$([ -f "$own_dir/qavusage.exe" ] && echo yes)"
check "upgrade: first version" 1.0.0 "$(products)"
# A run is kept only when it served a request: this one serves one before the upgrade.
serving "$port2" >/dev/null
cp "$work/activity.log" "$work/before-upgrade.log"
check "upgrade: succeeded" succeeded "$(msi /i "$(winpath "$next")" /qn)"
check "upgrade: one product, the next version" "$next_version" "$(products)"
check "upgrade: the settings stay" "$kept" "$(settings)"
check "upgrade: the same folder, no second copy" '"C:\Qavlin\QavlinServer.exe"|absent' \
    "$(image_path)|$([ -e "$installed/QavlinServer.exe" ] && echo present || echo absent)"
check "upgrade: the event source follows" 'C:\Qavlin\QavlinServer.exe' "$(reg_value "$source_key" EventMessageFile)"
check "upgrade: served on the same port" "take CAM: granted" "$(serving "$port2")"
# The restart kept the run before the upgrade as NAME.1 (LOGKEEP).
check "upgrade: the run before kept" same \
    "$(cmp -s "$work/before-upgrade.log" "$work/activity.log.1" && echo same)"
# Back to the older version: Windows refuses it by the tables checked above. Wine's msiexec
# may install it anyway; that is Wine's and is said, not failed.
downgrade=$(msi /i "$(winpath "$package")" /qn)
if [ "$downgrade" != succeeded ]; then
    check "downgrade: refused, the next version stays" "$next_version" "$(products)"
else
    echo "note: Wine's msiexec installed the older package over the newer one (products now:" \
        "$(products)); the tables that refuse it on Windows are checked above"
fi

checks_done "msi"
