#!/usr/bin/env bash
# The usage tool against the real server, run by the Linux stand-in service manager in a root
# of its own: seats taken and given back with qavclient show in `now` (with no arguments),
# a collector follows the log across a restart of the server, and the report is written.
# Also the exit codes for input that cannot be used, and the collector's systemd unit.
# Usage: usage_e2e.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
server=$build/service/QavlinServer
client=$build/tools/qavclient
usage=$build/tools/qavusage
root=$(mktemp -d /tmp/qav-usage.XXXXXX)
export QAVLIN_ROOT=$root
collector=
trap '[ -n "$collector" ] && kill "$collector" 2>/dev/null; "$server" -remove >/dev/null 2>&1; rm -rf "$root"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=2\nINCREMENT MODEL=CAE CK=1\n' "$port" >"$root/models.lic"
"$build/tools/qavenv" set QAV_LIN_LICENSE "$root/models.lic"
"$build/tools/qavenv" set QAV_LIN_LOGFILE "$root/activity.log"

check "now before any start" "CAM 2 0" \
    "$("$usage" now --json | python3 -c 'import json,sys; m=json.load(sys.stdin)["models"][0]; print(m["name"], m["seats"], m["in_use"])')"
"$server" -start >/dev/null
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$port") [0-9A-F:]* 0A " /proc/net/tcp; }
eventually listening

# A collector following the log as it grows, as the systemd unit runs it.
"$usage" collect --db "$root/usage.db" --server office --poll 50 2>"$root/collect.log" &
collector=$!
"$client" 127.0.0.1 "$port" take CAM >/dev/null
"$client" 127.0.0.1 "$port" take CAM >/dev/null
"$client" 127.0.0.1 "$port" take CAM >/dev/null
"$client" 127.0.0.1 "$port" take CAE >/dev/null
"$client" 127.0.0.1 "$port" give CAM >/dev/null
now=$("$usage" now)
check "now: CAM in use, refused, none by a policy, and given back" "CAM 2 1 1 2 2 1 0 1 0" \
    "$(echo "$now" | awk '$1=="CAM"{print $1,$2,$3,$4,$5,$6,$7,$8,$9,$10}')"
check "now: the client holds them" "127.0.0.1 1 CAM 1, CAE 1" \
    "$(echo "$now" | awk '$1=="127.0.0.1"{$1=$1; print}')"

rows() { python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])" "$root/usage.db" "$1" 2>/dev/null; }
wait_rows() { settled "$1" rows "SELECT COUNT(*) FROM qav_requests"; }
check "collector: every request stored" 5 "$(wait_rows 5)"
check "now: the service runs" "The service QavlinServer is running." "$("$usage" now | head -1)"

# A stop: the server writes nothing, the tools ask the service manager.
"$server" -stop >/dev/null
check "collector: saw the stop and ended the run" 1 \
    "$(settled 1 rows "SELECT COUNT(*) FROM qav_runs WHERE ended_how = 1")"
now=$("$usage" now)
check "now: a stopped service says so" "Stopped: the service QavlinServer is stopped"     "$(echo "$now" | head -1 | cut -d' ' -f1-6)"
check "now: a stopped service holds no seats, and has none free" "CAM 2 0 0"     "$(echo "$now" | awk '$1=="CAM"{print $1,$2,$3,$4}')"
check "now --json: stopped" "stopped 0"     "$("$usage" now --json | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["service"]["state"], sum(m["in_use"] for m in d["models"]))')"
sleep 1
"$server" -start >/dev/null
eventually listening
"$client" 127.0.0.1 "$port" take CAM >/dev/null
check "collector: across a restart" 6 "$(wait_rows 6)"
check "collector: two runs" 2 "$(rows "SELECT COUNT(*) FROM qav_runs")"
check "collector: the new run counts from nothing" 1 \
    "$(rows "SELECT in_use FROM qav_requests ORDER BY id DESC LIMIT 1")"
check "collector: the stopped run held its seats until the stop" 1 \
    "$(rows "SELECT COUNT(*) FROM qav_runs r1 JOIN qav_runs r2 ON r2.id = r1.id + 1 WHERE r1.ended_ms < r2.started_ms + 1000 AND r1.ended_how = 1")"
end_by_term "$collector"
check "collector: stops on SIGTERM" 0 "$?"
collector=

# A name pasted with an escape sequence in it is echoed with the sequence written out.
"$client" 127.0.0.1 "$port" take $'CA\e]0;x\aM' >"$root/echo"
check "qavclient: no control byte reaches the terminal" "0 1" \
    "$(tr -d '\n' <"$root/echo" | grep -c $'[\x01-\x1f]') $(grep -c 'CA\\x1B]0;X\\x07M' "$root/echo")"

"$usage" report --db "$root/usage.db" --format html --output "$root/report.html"
check "report: html written" 0 "$?"
check "report: a chart per model and kind" 6 "$(grep -o '<svg data-chart' "$root/report.html" | wc -l)"
check "report: the stop in the runs list" 1 \
    "$("$usage" report --db "$root/usage.db" | grep -c '^office .* stopped$')"
check "report: csv" "office,CAM,2,2" \
    "$("$usage" report --db "$root/usage.db" --step month --format csv | awk -F, '$2=="CAM"{print $1","$2","$4","$5}' | tail -1)"

"$usage" report --db "$root/usage.db" --server branch >/dev/null 2>"$root/err"
check "report: an unknown server names those there are" "2 qavusage report: no server is labelled branch in the history; the labels are: office" \
    "$? $(cat "$root/err")"

# Input that cannot be used: a message and a non-zero exit, never a crash.
printf 'not an activity log\n' >"$root/foreign.log"
"$usage" now --log "$root/foreign.log" >/dev/null 2>"$root/err"
check "now: foreign log" "2 qavusage now: $root/foreign.log is not an activity log: it does not begin with a start-up block" "$? $(cat "$root/err")"
"$usage" collect --log "$root/foreign.log" --db "$root/other.db" --once 2>/dev/null
check "collect: foreign log" 2 "$?"
"$usage" report --db "$root/missing.db" >/dev/null 2>&1
check "report: no database" 2 "$?"
mkdir -p "$root/folder.db"
"$usage" report --db "$root/missing.db" >/dev/null 2>"$root/err"
check "report: a mistyped file is named as missing" "2 qavusage report: $root/missing.db: no such file (a usage history is made by qavusage collect --db $root/missing.db)" "$? $(cat "$root/err")"
"$usage" report --db "$root/folder.db" >/dev/null 2>"$root/err"
check "report: a folder is named as one" "2 qavusage report: $root/folder.db is a folder, not a SQLite usage history" "$? $(cat "$root/err")"
"$usage" collect --db "$root/folder.db" --once 2>"$root/err"
check "collect: a folder is named as one, at once" "2 qavusage collect: $root/folder.db is a folder, not a SQLite usage history" "$? $(cat "$root/err")"

# Each command has its own help; a wrong argument is answered alike by each.
for command in now collect report serve; do
    "$usage" "$command" --help >"$root/help" 2>&1
    check "$command --help: its own usage, options and exit codes" "0 1 1" \
        "$? $(grep -c "^usage: qavusage $command " "$root/help") $(grep -c '^Exit codes:' "$root/help")"
done
"$usage" now --jsn 2>"$root/err"
check "now: a wrong argument" "1 qavusage now: unknown argument or a value missing: --jsn (qavusage now --help)" "$? $(cat "$root/err")"
"$usage" report --bogus 2>"$root/err"
check "report: a wrong argument" "1 qavusage report: unknown argument or a value missing: --bogus (qavusage report --help)" "$? $(cat "$root/err")"
# Dates: the form, the calendar, and a range named by what was given.
while IFS='|' read -r args said; do
    # shellcheck disable=SC2086  # the arguments of each case are words
    "$usage" report --db "$root/usage.db" $args >/dev/null 2>"$root/err"
    check "report $args" "1 qavusage report: $said (qavusage report --help)" "$? $(cat "$root/err")"
done <<'CASES'
--from 2026-02-30|--from 2026-02-30: the calendar has no such day
--to 2026-2-3|--to wants a date as YYYY-MM-DD, not 2026-2-3
--from 2099-01-01|--from 2099-01-01 is after today, the range's last day unless --to says otherwise
--from 2026-03-02 --to 2026-03-01|--to 2026-03-01 is before --from 2026-03-02
CASES
"$usage" report --db "$root/usage.db" --to 2001-01-01 >/dev/null 2>"$root/err"
check "report: --to alone before the default start" "1 1" \
    "$? $(grep -c "^qavusage report: --to 2001-01-01 is before [0-9-]*, the range's first day (29 days ago) unless --from says otherwise" "$root/err")"

python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute(\"UPDATE qav_meta SET value='7' WHERE name='schema'\"); c.commit()" "$root/usage.db"
"$usage" report --db "$root/usage.db" >/dev/null 2>"$root/err"
check "report: newer database" "3 qavusage report: $root/usage.db: the database was written by a newer version (history schema 7; this program knows 4)" "$? $(cat "$root/err")"
"$usage" collect --db "$root/usage.db" --once 2>"$root/err"
check "collect: newer database, and no word of following it" "3 0" "$? $(grep -c following "$root/err")"
"$usage" collect --db "postgresql://nobody@127.0.0.1:1/none?connect_timeout=2" --once 2>"$root/err"
check "collect: unreachable database gives up with --once, and says so last" "2 yes 1" \
    "$? $(grep -c 'trying again' "$root/err" | awk '{print ($1>=4) ? "yes" : "no"}') $(tail -1 "$root/err" | grep -c 'giving up: the database could not be used 5 times in a row')"
# What is not a regular file is refused at once, never waited on (a command that waits is
# ended by `timeout` and fails); a stop ends every wait.
mkfifo "$root/fifo.log"
mkdir "$root/folder.log"
timeout "$patience" "$usage" now --log "$root/fifo.log" >/dev/null 2>"$root/err"
check "now: a FIFO as the log" "2 qavusage now: $root/fifo.log: not a regular file" "$? $(cat "$root/err")"
timeout "$patience" "$usage" collect --log "$root/fifo.log" --db "$root/other.db" 2>"$root/err"
check "collect: a FIFO as the log" "2 1" "$? $(grep -c "$root/fifo.log: not a regular file" "$root/err")"
timeout "$patience" "$usage" collect --log "$root/folder.log" --db "$root/other.db" --once 2>/dev/null
check "collect --once: a folder as the log" 2 "$?"
# The first pause after a failed try is --poll long, here an hour: the stop must end it (one
# that waited it out would be killed after $patience s, and fail).
# (A file of its own: the wait must not find an earlier command's words.)
"$usage" collect --db "postgresql://nobody@127.0.0.1:1/none?connect_timeout=1" --poll 3600000 \
    2>"$root/pause.err" &
collector=$!
eventually grep -qs 'trying again' "$root/pause.err"  # a try failed: the pause begins
end_by_term "$collector"
check "collect: SIGTERM ends a pause between tries" 0 "$?"
collector=

# A password never shows: not in messages, not in the process list.
"$usage" collect --db "postgresql://ann:S3cr3t@127.0.0.1:1/none?connect_timeout=1" --log "$root/activity.log" 2>"$root/password.err" &
collector=$!
# Its first message comes after it hid the password (the first thing it does).
eventually grep -qs 'cannot use the database' "$root/password.err"
check "collect: the process list hides the password" "0" "$(tr '\0' ' ' <"/proc/$collector/cmdline" | grep -c S3cr3t)"
kill -TERM "$collector"
wait "$collector"
collector=
check "collect: messages hide the password" "0 yes" \
    "$(grep -c S3cr3t "$root/password.err") $(grep -q 'cannot use the database postgresql://ann@127.0.0.1:1/none' "$root/password.err" && echo yes || echo no)"
for address in "postgresql://ann@127.0.0.1:1/none?password=S3cr3t" \
    "postgresql://ann:S3c@r3t@127.0.0.1:1/none" "postgresql://ann:S3cr3t%ZZ@127.0.0.1:1/none"; do
    "$usage" report --db "$address" >/dev/null 2>"$root/err"
    result=$?
    check "report: no password in the error for ${address:0:28}..." "2 0" \
        "$result $(grep -c 'S3cr3t\|r3t' "$root/err")"
done

"$usage" report --step fortnight >/dev/null 2>&1
check "report: wrong step" 1 "$?"
"$usage" report --from 2026-02-30 >/dev/null 2>"$root/err"
check "report: a day the month does not have" "1 1" "$? $(grep -c '2026-02-30: the calendar has no such day' "$root/err")"
"$usage" collect --poll abc 2>"$root/err"
check "collect: one message for a wrong --poll" "1 1 0" \
    "$? $(wc -l <"$root/err") $(grep -c label "$root/err")"
python3 -c "import sqlite3,sys; sqlite3.connect(sys.argv[1]).execute('CREATE TABLE t (x)')" "$root/empty.db"
"$usage" report --db "$root/empty.db" 2>"$root/err"
check "report: a database without a history says so" "2 1" \
    "$? $(grep -c 'holds no usage history (run the collector first)' "$root/err")"
while read -r command options; do
    "$usage" "$command" --help >"$root/out"
    result=$?
    missing=$(for option in $options; do grep -q -- "$option" "$root/out" || echo "$option"; done)
    check "$command --help lists each of its options" "0 " "$result $missing"
done <<'OPTIONS'
now --log --models --service --json
collect --log --db --server --service --poll --resolve --once
report --db --from --to --step --server --format --output
serve --listen --allow --log --models --service --per-address --poll --max-connections --per-client --timeout
OPTIONS
"$client" --help >/dev/null
check "qavclient --help" 0 "$?"
"$usage" frobnicate >/dev/null 2>&1
check "unknown command" 1 "$?"

check_unit "$source_dir/packaging/systemd/qavlin-usage.service" /usr/local/sbin/qavusage "$usage" "$root"

checks_done "usage"
