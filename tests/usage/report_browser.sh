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
# Four starts of the server, one after a stop; every day has data.
HOME=$work node "$browser_dir/check_report.mjs" "$work/report.html" 3 28 0 4 1 ${3:+"$3"} || exit 1
# Hour by hour around the night no collector ran: 15 hours without data.
"$build/tools/qavusage" report --db "$work/usage.db" --from 2026-11-12 --to 2026-11-13 \
    --step hour --format html --output "$work/hours.html" || exit 1
HOME=$work node "$browser_dir/check_report.mjs" "$work/hours.html" 3 48 15 0 0
