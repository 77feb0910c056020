#!/usr/bin/env bash
# `qavusage serve` against the real server, run by the Linux stand-in service manager in a
# root of its own, scraped by a real Prometheus server with the shipped alert rules: seats
# taken and refused by real clients show in Prometheus' query API, the refusals and a restart
# of the server fire their alerts, and a stop shows no seats in use. Then hostile HTTP
# (serve_hostile.py), the live page in headless Chromium, the routes, --allow, the command
# line, and the systemd unit.
# Usage: serve_e2e.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
server=$build/service/QavlinServer
client=$build/tools/qavclient
usage=$build/tools/qavusage
if ! command -v prometheus >/dev/null; then
    echo "skip: Debian's prometheus package is not installed (scripts/setup.sh installs it)"
    exit 77
fi
root=$(mktemp -d /tmp/qav-serve.XXXXXX)
export QAVLIN_ROOT=$root
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; "$server" -remove >/dev/null 2>&1; rm -rf "$root"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=2\nINCREMENT MODEL=CAE CK=1\n' "$port" >"$root/models.lic"
"$build/tools/qavenv" set QAV_LIN_LICENSE "$root/models.lic"
"$build/tools/qavenv" set QAV_LIN_LOGFILE "$root/activity.log"
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }
start_server() {
    "$server" -start >/dev/null
    for _ in $(seq 1 100); do listening "$port" && break; sleep 0.1; done
}
start_server

# `serve MESSAGES ARGS...`: starts serve on a free port, waits until it says where, and sets
# $address and $serve_pid.
serve() {
    local said=$1
    shift
    "$usage" serve --listen 127.0.0.1:0 --poll 100 "$@" >/dev/null 2>"$said" &
    serve_pid=$!
    pids+=("$serve_pid")
    for _ in $(seq 1 100); do grep -q 'answering on' "$said" && break; sleep 0.1; done
    address=$(sed -n 's|.*answering on http://\([0-9.:]*\)/.*|\1|p' "$said")
}
serve "$root/serve.log"
exporter=$address
exporter_pid=$serve_pid
check "serve says where it answers" "127.0.0.1:" "${exporter%%:*}:"

prom_port=$(free_port)
mkdir -p "$root/prometheus"
cp "$source_dir/packaging/prometheus/qavlin-alerts.yml" "$root/prometheus/"
cat >"$root/prometheus/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - qavlin-alerts.yml
scrape_configs:
  - job_name: qavlin-seats
    static_configs:
      - targets: ['$exporter']
YML
prometheus --config.file="$root/prometheus/prometheus.yml" --storage.tsdb.path="$root/prometheus/data" \
    --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >/dev/null 2>"$root/prometheus.log" &
pids+=($!)
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null && break; sleep 0.2; done

# `query PROMQL`: the value of the first series, or "none".
query() {
    curl -s --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
        python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "none")'
}
# `until_query PROMQL VALUE`: waits up to 30 s for the value, and prints the last one seen.
until_query() {
    local got
    for _ in $(seq 1 150); do
        got=$(query "$1")
        [ "$got" = "$2" ] && break
        sleep 0.2
    done
    echo "$got"
}
firing() {
    curl -s "http://127.0.0.1:$prom_port/api/v1/alerts" | python3 -c '
import json, sys
alerts = json.load(sys.stdin)["data"]["alerts"]
print(" ".join(sorted(a["labels"]["alertname"] + ":" + a["labels"].get("model", "-") for a in alerts if a["state"] == "firing")))'
}
until_firing() {
    local got
    for _ in $(seq 1 150); do
        got=$(firing)
        [[ " $got " == *" $1 "* ]] && break
        sleep 0.2
    done
    [[ " $got " == *" $1 "* ]] && echo "$1" || echo "not firing: $got"
}

check "prometheus scrapes serve" 1 "$(until_query 'up{job="qavlin-seats"}' 1)"
check "before any request: no refusal alert" "" "$(firing)"
for model in CAM CAM CAM CAE CAE; do
    "$client" 127.0.0.1 "$port" take "$model" >/dev/null
done
check "prometheus: CAM in use" 2 "$(until_query 'qavlin_model_seats_in_use{model="CAM"}' 2)"
check "prometheus: CAM free" 0 "$(query 'qavlin_model_seats_free{model="CAM"}')"
check "prometheus: CAE refused, no seat" 1 \
    "$(until_query 'qavlin_model_takes_refused_total{model="CAE",reason="no_seat"}' 1)"
check "prometheus: none refused by policy" 0 \
    "$(query 'sum(qavlin_model_takes_refused_total{reason="policy"})')"
check "prometheus: requests" 5 "$(query 'qavlin_requests_total')"
check "prometheus: the service runs" 1 "$(query 'qavlin_service_running')"
check "prometheus: the log is readable" 1 "$(query 'qavlin_log_readable')"
check "alert: refusals of CAM fire" "QavlinSeatsRefused:CAM" "$(until_firing QavlinSeatsRefused:CAM)"
check "alert: refusals of CAE fire" "QavlinSeatsRefused:CAE" "$(until_firing QavlinSeatsRefused:CAE)"

# The routes, from the same figures.
check "/api/now is the document of now --json" "$("$usage" now --json | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["models"], d["clients"], d["requests"])')" \
    "$(curl -s "http://$exporter/api/now" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["models"], d["clients"], d["requests"])')"
check "/healthz" "200 ok" "$(curl -s -w '%{http_code} ' -o "$root/body" "http://$exporter/healthz")$(cat "$root/body")"
check "/ has its policy" 1 "$(curl -s -D - -o /dev/null "http://$exporter/" | grep -c "^Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'")"
check "/metrics has the format's type" 1 "$(curl -s -D - -o /dev/null "http://$exporter/metrics" | grep -c '^Content-Type: text/plain; version=0.0.4; charset=utf-8')"
curl -s "http://$exporter/metrics" >"$root/metrics.txt"
check "promtool finds nothing wrong in the metrics" "" "$(promtool check metrics <"$root/metrics.txt" 2>&1)"
for request in "POST /metrics:405" "DELETE /:405" "GET /nothing:404" "GET /../../etc/passwd:404" \
    "GET /live.js/../../etc/passwd:404" "GET /%2e%2e/%2e%2e/etc/passwd:404"; do
    check "route ${request%%:*}" "${request##*:}" \
        "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' -X "${request%% *}" "http://$exporter${request#* }")"
done

# Hostile clients: bounded in time and memory, while a scrape still succeeds.
memory_mb=64
ldd "$usage" | grep -q 'libasan\|libtsan' && memory_mb=512  # a sanitizer's own bookkeeping
python3 "$source_dir/tests/usage/serve_hostile.py" --pid "$exporter_pid" --url "http://$exporter" \
    --memory-mb "$memory_mb"
check "hostile HTTP" 0 "$?"

# A stop of the server: no seats in use. A new start: the counts begin again, and the alert.
"$server" -stop >/dev/null
check "prometheus: a stopped server holds no seats" 0 "$(until_query 'sum(qavlin_model_seats_in_use)' 0)"
check "prometheus: the service is stopped" 0 "$(until_query 'qavlin_service_running' 0)"
check "prometheus: a stopped server has no seat free" 0 "$(until_query 'sum(qavlin_model_seats_free)' 0)"
check "alert: the stopped server fires" "QavlinServerNotRunning:-" "$(until_firing QavlinServerNotRunning:-)"
sleep 1.1  # the start-up block's time has seconds
start_server
"$client" 127.0.0.1 "$port" take CAE >/dev/null
check "prometheus: the new run counts from nothing" 1 \
    "$(until_query 'qavlin_model_seats_taken_total{model="CAE"}' 1)"
check "prometheus: CAE's refusals start again" 0 \
    "$(query 'qavlin_model_takes_refused_total{model="CAE",reason="no_seat"}')"
check "alert: the restart fires" "QavlinServerRestarted:-" "$(until_firing QavlinServerRestarted:-)"

# The live page in headless Chromium follows a take without a reload (CAE is taken, CAM free).
browser_dir=$source_dir/tests/usage/browser
if [ -x /usr/bin/chromium ] && [ -d "$browser_dir/node_modules/playwright-core" ]; then
    HOME=$root node "$browser_dir/check_live.mjs" "http://$exporter" "$client" "$port" \
        ${QAV_LIVE_SCREENSHOT:+"$QAV_LIVE_SCREENSHOT"}
    check "live page in Chromium" 0 "$?"
elif [ "${CI:-}" = "true" ]; then
    check "live page in Chromium: chromium and playwright-core (scripts/setup.sh)" present missing
else
    echo "skip live page: chromium and playwright-core are not installed (scripts/setup.sh)"
fi


# --allow: others are closed unanswered, and counted.
serve "$root/allowed.log" --allow 127.0.0.2
allowed=$address
check "--allow: another address gets no answer" "000" "$(curl -s -o /dev/null -w '%{http_code}' "http://$allowed/metrics")"
check "--allow: the allowed address is answered, and the refusal counted" 1 \
    "$(curl -s --interface 127.0.0.2 "http://$allowed/metrics" | awk '/^qavlin_exporter_connections_refused_total\{reason="not_allowed"\}/{print $2}')"

# The command line.
"$usage" serve --listen 127.0.0.1:99999 2>"$root/err"
check "serve: a wrong --listen" "1 1" "$? $(grep -c -- '--listen 127.0.0.1:99999: the port' "$root/err")"
"$usage" serve --allow 10.0.0.0/40 2>"$root/err"
check "serve: a wrong --allow" "1 1" "$? $(grep -c -- '--allow: 10.0.0.0/40 is not' "$root/err")"
"$usage" serve --listen "$exporter" 2>"$root/err"
check "serve: a port in use" "2 1" "$? $(grep -c "cannot listen on $exporter" "$root/err")"
"$usage" serve --help >"$root/out"
result=$?
missing=$(for option in --listen --allow --log --models --service --per-address --poll \
    --max-connections --per-client --timeout; do grep -q -- "$option" "$root/out" || echo "$option"; done)
check "serve --help lists every option" "0 " "$result $missing"
kill -TERM "$exporter_pid"
started=$(date +%s%N)
wait "$exporter_pid"
check "serve: stops on SIGTERM, within seconds" "0 yes" \
    "$? $( (( ($(date +%s%N) - started) < 5000000000 )) && echo yes || echo no)"

check_unit "$source_dir/packaging/systemd/qavlin-usage-serve.service" /usr/local/sbin/qavusage "$usage" "$root"
checks_done "serve"
