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
# Two models whose names differ only in their code: Latin-1 and UTF-8.
printf 'SERVER localhost ANY %s\nINCREMENT MODEL=CAM CK=2\nINCREMENT MODEL=CAE CK=1\nINCREMENT MODEL=LAT\xe9IN CK=1\nINCREMENT MODEL=LAT\xc3\xa9IN CK=1\n' "$port" >"$root/models.lic"
"$build/tools/qavenv" set QAV_LIN_LICENSE "$root/models.lic"
"$build/tools/qavenv" set QAV_LIN_LOGFILE "$root/activity.log"
listening() { grep -q "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }
start_server() {
    "$server" -start >/dev/null
    eventually listening "$port"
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
    eventually grep -qs 'answering on' "$said"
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
eventually curl -sf -o /dev/null "http://127.0.0.1:$prom_port/-/ready"

# `query PROMQL`: the value of the first series, or "none".
query() {
    curl -s --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
        python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "none")'
}
# `until_query PROMQL VALUE`: waits for the value (Prometheus has it once serve followed the log
# and the next scrape took it), and prints the last one seen. Every figure is waited for, even
# one the scrape that gave the figure before it must have had: a scrape that failed meanwhile
# (Prometheus gives serve a second, which a loaded machine can take) leaves it stale for a
# moment.
until_query() { settled "$2" query "$1"; }
firing() {
    curl -s "http://127.0.0.1:$prom_port/api/v1/alerts" | python3 -c '
import json, sys
alerts = json.load(sys.stdin)["data"]["alerts"]
print(" ".join(sorted(a["labels"]["alertname"] + ":" + a["labels"].get("model", "-") for a in alerts if a["state"] == "firing")))'
}
fires() { [[ " $(firing) " == *" $1 "* ]]; }
until_firing() { eventually fires "$1" && echo "$1" || echo "not firing: $(firing)"; }

check "prometheus scrapes serve" 1 "$(until_query 'up{job="qavlin-seats"}' 1)"
check "before any request: no refusal alert" "" "$(firing)"
for model in CAM CAM CAM CAE CAE; do
    "$client" 127.0.0.1 "$port" take "$model" >/dev/null
done
check "prometheus: CAM in use" 2 "$(until_query 'qavlin_model_seats_in_use{model="CAM"}' 2)"
check "prometheus: CAM free" 0 "$(until_query 'qavlin_model_seats_free{model="CAM"}' 0)"
check "prometheus: CAE refused, no seat" 1 \
    "$(until_query 'qavlin_model_takes_refused_total{model="CAE",reason="no_seat"}' 1)"
check "prometheus: none refused by policy" 0 \
    "$(until_query 'sum(qavlin_model_takes_refused_total{reason="policy"})' 0)"
check "prometheus: requests" 5 "$(until_query 'qavlin_requests_total' 5)"
check "prometheus: the service runs" 1 "$(until_query 'qavlin_service_running' 1)"
check "prometheus: the log is readable" 1 "$(until_query 'qavlin_log_readable' 1)"
check "prometheus: a Latin-1 and a UTF-8 name are two series" 'LAT\xE9IN LATéIN' \
    "$(curl -s --get "http://127.0.0.1:$prom_port/api/v1/series" --data-urlencode 'match[]=qavlin_model_seats{model=~"LAT.*"}' |
        python3 -c 'import json,sys; print(" ".join(sorted(s["model"] for s in json.load(sys.stdin)["data"])))')"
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
check "404 names every route" 1 "$(curl -s "http://$exporter/nothing" | grep -c '/api/now, /api/recent, /api/live and /healthz')"
for request in "POST /metrics:405" "DELETE /:405" "GET /nothing:404" "GET /../../etc/passwd:404" \
    "GET /live.js/../../etc/passwd:404" "GET /%2e%2e/%2e%2e/etc/passwd:404"; do
    check "route ${request%%:*}" "${request##*:}" \
        "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' -X "${request%% *}" "http://$exporter${request#* }")"
done

# Hostile clients: bounded in time and memory, while a scrape still succeeds.
memory_mb=64
# (grep -c reads to the end: with pipefail, a grep -q that stops early can fail the pipe.)
[ "$(ldd "$usage" | grep -c 'libasan\|libtsan')" -gt 0 ] && memory_mb=512  # a sanitizer's own bookkeeping
python3 "$source_dir/tests/usage/serve_hostile.py" --pid "$exporter_pid" --url "http://$exporter" \
    --memory-mb "$memory_mb" --patience "$patience"
check "hostile HTTP" 0 "$?"

# Slow senders and idle connections from the scraper's own address, as many as the room
# lets one address hold and more, kept up through ten scrapes from that address: each is
# answered all the while (serve makes way for the newcomer). Whether it is answered, not how
# fast: a scrape may take as long as a loaded machine needs, and the idle connections closed
# at their time limit meanwhile are opened again, so the room stays full however long it takes.
crowd=$(python3 - "$exporter" "$patience" <<'PY'
import resource, socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
patience = int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
def connect():
    try:
        return socket.create_connection((host, int(port)), timeout=2)
    except OSError:
        return None
def closed(s):
    try:
        s.setblocking(False)
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
def renewed(s):
    if s and not closed(s):
        return s
    s and s.close()
    return connect()
def scrape():
    try:
        with socket.create_connection((host, int(port)), timeout=patience) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.startswith(b"HTTP/1.1 200") and b"qavlin_model_seats_in_use" in data
    except OSError:
        return False
idle = [connect() for _ in range(1000)]
slow = [connect() for _ in range(16)]
for s in slow:
    s and s.send(b"GET /metrics HTTP/1.1\r\n")
answered = 0
for _ in range(10):
    for i, s in enumerate(slow):
        try:
            s.send(b"X-Slow: 1\r\n")
        except (OSError, AttributeError):
            s and s.close()
            slow[i] = connect()  # closed to make way: it comes back
            slow[i] and slow[i].send(b"GET /metrics HTTP/1.1\r\n")
    idle = [renewed(s) for s in idle]
    time.sleep(0.5)
    answered += scrape()
print(f"{answered} of 10")
PY
)
check "scrapes from the crowded address answered" "10 of 10" "$crowd"
check "prometheus: up after the crowd" 1 "$(until_query 'up{job="qavlin-seats"}' 1)"

# A stop of the server: no seats in use. A new start: the counts begin again, and the alert.
"$server" -stop >/dev/null
check "prometheus: a stopped server holds no seats" 0 "$(until_query 'sum(qavlin_model_seats_in_use)' 0)"
check "prometheus: the service is stopped" 0 "$(until_query 'qavlin_service_running' 0)"
check "prometheus: a stopped server has no seat free" 0 "$(until_query 'sum(qavlin_model_seats_free)' 0)"
check "alert: the stopped server fires" "QavlinServerNotRunning:-" "$(until_firing QavlinServerNotRunning:-)"
# Removed, it is not running either: the series stays, at 0, so the alert goes on firing.
"$server" -remove >/dev/null
running_line() { curl -s "http://$exporter/metrics" | grep '^qavlin_service_running '; }
check "metrics: a removed server is not running" "qavlin_service_running 0" \
    "$(settled "qavlin_service_running 0" running_line)"
# The figures are looked at again every two seconds at most: the removal shows at the next.
service_now() {
    curl -s "http://$exporter/api/now" |
        python3 -c 'import json,sys; s=json.load(sys.stdin)["service"]; print(s["state"], s.get("why", ""))'
}
check "/api/now: a removed server says why" "stopped the service QavlinServer is not installed on this machine" \
    "$(settled "stopped the service QavlinServer is not installed on this machine" service_now)"
check "alert: the removed server fires" "QavlinServerNotRunning:-" "$(until_firing QavlinServerNotRunning:-)"
browser_dir=$source_dir/tests/usage/browser
browser=no
if [ -x /usr/bin/chromium ] && [ -d "$browser_dir/node_modules/playwright-core" ]; then
    browser=yes
elif [ "${CI:-}" = "true" ]; then
    check "live page in Chromium: chromium and playwright-core (scripts/setup.sh)" present missing
else
    echo "skip live page: chromium and playwright-core are not installed (scripts/setup.sh)"
fi
if [ "$browser" = yes ]; then
    HOME=$root node "$browser_dir/check_live.mjs" stopped "http://$exporter"
    check "live page in Chromium: a stopped server" 0 "$?"
fi
sleep 1.1  # the start-up block's time has seconds
start_server
"$client" 127.0.0.1 "$port" take CAE >/dev/null
check "prometheus: the new run counts from nothing" 1 \
    "$(until_query 'qavlin_model_seats_taken_total{model="CAE"}' 1)"
check "prometheus: CAE's refusals start again" 0 \
    "$(until_query 'qavlin_model_takes_refused_total{model="CAE",reason="no_seat"}' 0)"
check "alert: the restart fires" "QavlinServerRestarted:-" "$(until_firing QavlinServerRestarted:-)"

# The live page in headless Chromium follows a take without a reload (CAE is taken, CAM free);
# on the log of a large office it keeps an ordinary height and fetches a page at a time (how
# fast it draws is bench/live_page_bench.sh's figure); and once serve is gone it says its
# figures are old.
if [ "$browser" = yes ]; then
    HOME=$root node "$browser_dir/check_live.mjs" follow "http://$exporter" "$client" "$port" \
        ${QAV_LIVE_SCREENSHOT:+"$QAV_LIVE_SCREENSHOT"}
    check "live page in Chromium" 0 "$?"
    if [ -x "$build/bench/serve_bench" ]; then
        "$build/bench/serve_bench" log "$root/large.log" 1000 10000
    else
        cp "$root/activity.log" "$root/large.log"  # a build without the benchmarks
    fi
    serve "$root/large.err" --log "$root/large.log" --models "" --service none
    if [ -x "$build/bench/serve_bench" ]; then
        HOME=$root node "$browser_dir/check_live.mjs" large "http://$address"
        check "live page in Chromium: a large office" 0 "$?"
    fi
    HOME=$root node "$browser_dir/check_live.mjs" stale "http://$address" "$serve_pid"
    check "live page in Chromium: serve gone" 0 "$?"
fi

# The log renamed away (a rotation), then emptied in place (copy and truncate), while the
# server runs: the figures go on with the run, and its start stays. The seats in use to start
# from are the log's own, once Prometheus has them too.
in_use=$(settled "$("$usage" now --json | python3 -c 'import json,sys; print(sum(m["in_use"] for m in json.load(sys.stdin)["models"]))')" \
    query 'sum(qavlin_model_seats_in_use)')
known() { started=$(query 'qavlin_server_start_time_seconds'); [ "$started" != none ]; }
eventually known
mv "$root/activity.log" "$root/activity.log.1"
"$client" 127.0.0.1 "$port" take CAM >/dev/null
check "prometheus: a rotated log goes on with the run" $((in_use + 1)) \
    "$(until_query 'sum(qavlin_model_seats_in_use)' $((in_use + 1)))"
: >"$root/activity.log"
# As a rotation's copy and truncate leaves it between two requests: serve sees the log empty
# before the next line comes (waited for, however long serve's next poll takes).
emptied() { [ "$(curl -s "http://$exporter/api/now" | grep -c '"the log was emptied at ')" -gt 0 ]; }
eventually emptied
"$client" 127.0.0.1 "$port" give CAM >/dev/null
check "prometheus: an emptied log goes on with the run" "$in_use" \
    "$(until_query 'sum(qavlin_model_seats_in_use)' "$in_use")"
check "prometheus: the run's start stays" "$started" "$(until_query 'qavlin_server_start_time_seconds' "$started")"
check "/api/now says the log was emptied" yes "$(emptied && echo yes)"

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
serve "$root/models.err" --models /nonexistent/models.lic
check "serve: a model file that cannot be read is said" 1 \
    "$(grep -c 'the model file /nonexistent/models.lic cannot be read (no such file)' "$root/models.err")"
kill "$serve_pid"
"$usage" serve --help >"$root/out"
result=$?
missing=$(for option in --listen --allow --log --models --service --per-address --pool --poll \
    --max-connections --per-client --timeout; do grep -q -- "$option" "$root/out" || echo "$option"; done)
check "serve --help lists every option" "0 " "$result $missing"
end_by_term "$exporter_pid"
check "serve: stops on SIGTERM" 0 "$?"

check_unit "$source_dir/packaging/systemd/qavlin-usage-serve.service" /usr/local/sbin/qavusage "$usage" "$root"
checks_done "serve"
