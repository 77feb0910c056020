#!/usr/bin/env bash
# Reports of a made-up month, opened in headless Chromium (tests/usage/browser): by day, and by
# hour around a night no collector ran.
# Usage: report_browser.sh BUILD_DIR SOURCE_DIR [SCREENSHOT.png]
set -uo pipefail
build=$(cd "$1" && pwd)
browser_dir=$(cd "$2/tests/usage/browser" && pwd)
if [ ! -x /usr/bin/chromium ] || [ ! -d "$browser_dir/node_modules/playwright-core" ]; then
    echo "the report's browser check needs chromium and playwright-core (scripts/setup.sh)"
    [ "${CI:-}" = "true" ] && exit 1  # in CI a missing browser is a failure, not a skip
    exit 77
fi
work=$(mktemp -d /tmp/qav-report.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TZ=UTC
"$build/tests/usage/sample_history" "$work/usage.db" 2026-11-02 28 >/dev/null || exit 1
"$build/tools/qavusage" report --db "$work/usage.db" --from 2026-11-02 --to 2026-11-29 \
    --step day --format html --output "$work/report.html" || exit 1
# Four starts of the server, one after a stop, one whose run before ended unseen; every day
# has data, and four are watched in part (the two nights no collector ran).
HOME=$work node "$browser_dir/check_report.mjs" "$work/report.html" 3 28 0 4 1 1 4 ${3:+"$3"} ||
    exit 1
# Hour by hour around the night no collector ran: 15 hours without data.
"$build/tools/qavusage" report --db "$work/usage.db" --from 2026-11-12 --to 2026-11-13 \
    --step hour --format html --output "$work/hours.html" || exit 1
HOME=$work node "$browser_dir/check_report.mjs" "$work/hours.html" 3 48 15 0 0 0 0 || exit 1
# Time axes of every step and of several lengths: no two labels overlap. A month holds all
# four starts in one period: one mark, with its count.
check_labels() {  # FROM TO STEP EXPECTED_MARKS
    "$build/tools/qavusage" report --db "$work/usage.db" --from "$1" --to "$2" --step "$3" \
        --format html --output "$work/axis.html" || return 1
    local marks
    marks=$(HOME=$work node "$browser_dir/check_report.mjs" "$work/axis.html" labels) ||
        { echo "$marks"; return 1; }
    [ -z "$4" ] || [ "$marks" = "$4" ] || { echo "$1..$2 by $3: marks $marks, expected $4"; return 1; }
}
check_labels 2026-11-12 2026-11-12 hour "" || exit 1
check_labels 2026-11-09 2026-11-15 hour "" || exit 1
check_labels 2026-11-02 2026-11-29 hour "" || exit 1
check_labels 2026-11-02 2026-11-08 day "" || exit 1
check_labels 2026-11-02 2026-11-29 day "" || exit 1
check_labels 2025-01-01 2026-12-31 day "" || exit 1
check_labels 2026-11-02 2026-11-29 week "" || exit 1
check_labels 2026-11-01 2026-11-30 month "run-start:4,run-stop:1,run-unseen:1 counts:4" || exit 1
check_labels 2024-12-01 2026-11-30 month "" || exit 1
echo "time axes: no labels overlap"
