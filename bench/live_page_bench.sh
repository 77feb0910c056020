#!/usr/bin/env bash
# The live page's first draw in headless Chromium: `qavusage serve` follows the log of a large
# office (serve_bench log: 1,000 models and 10,000 holders), and the page is loaded RUNS times;
# each load prints how long it took to draw its first figures, then the median, least and
# most. The end-to-end test checks the same page for what is not a time (its height, the size
# of a refresh, search and paging).
# Usage: bench/live_page_bench.sh [RUNS=5]
# Needs the linux preset's build (cmake --preset linux && cmake --build --preset linux),
# chromium and playwright-core (cd tests/usage/browser && npm ci).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
runs=${1:-5}
build=$PWD/build/linux
browser_dir=$PWD/tests/usage/browser
for program in "$build/bench/serve_bench" "$build/tools/qavusage" /usr/bin/chromium; do
    [ -x "$program" ] || { echo "live_page_bench: $program is missing" >&2; exit 1; }
done
[ -d "$browser_dir/node_modules/playwright-core" ] ||
    { echo "live_page_bench: playwright-core is missing (cd tests/usage/browser && npm ci)" >&2; exit 1; }
work=$(mktemp -d /tmp/qav-live-bench.XXXXXX)
serve_pid=""
trap '[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null; rm -rf "$work"' EXIT

"$build/bench/serve_bench" log "$work/large.log" 1000 10000
"$build/tools/qavusage" serve --listen 127.0.0.1:0 --poll 100 --log "$work/large.log" --models "" \
    --service none >/dev/null 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 1 600); do grep -q 'answering on' "$work/serve.err" && break; sleep 0.1; done
address=$(sed -n 's|.*answering on http://\([0-9.:]*\)/.*|\1|p' "$work/serve.err")
[ -n "$address" ] || { echo "live_page_bench: serve did not start:" >&2; cat "$work/serve.err" >&2; exit 1; }
HOME=$work node "$browser_dir/check_live.mjs" draw "http://$address" "$runs"
