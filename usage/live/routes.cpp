/*
 * Maps each request's method and path to a reply built from the latest LiveFigures snapshot, then
 * appends the same security and cache header fields to every reply. Texts derived from a snapshot,
 * namely the metrics and the now and recent JSON, are rendered at most once per snapshot and
 * shared by every answer for it. The exporter's own metrics are rebuilt on each scrape and carried
 * separately in the reply's tail.
 */
#include "usage/live/routes.h"

#include <mutex>

#include "usage/live/live_document.h"
#include "usage/live/live_page.h"
#include "usage/live/metrics_text.h"
#include "usage/local_time.h"
#include "usage/views/outputs.h"
#include "usage/views/pool_view.h"

#ifndef QAV_VERSION
// Used as the version label of the build-info metric when the build defines none.
#define QAV_VERSION "unknown"
#endif

namespace usage {
namespace {

std::shared_ptr<const std::string> Text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

HttpReply Reply(int status, const char* type, std::shared_ptr<const std::string> body) {
    HttpReply reply;
    reply.status = status;
    reply.content_type = type;
    reply.body = std::move(body);
    return reply;
}

// A text of the snapshot, made by the first answer that needs it. The answer's body shares
// the snapshot's ownership, so the text lives until the body is sent.
template <typename Make>
std::shared_ptr<const std::string> Once(const std::shared_ptr<const LiveSnapshot>& snapshot,
                                        LiveSnapshot::Rendered& rendered, Make make) {
    // call_once makes concurrent first answers for one snapshot wait for a single render instead
    // of each rendering its own.
    std::call_once(rendered.once, [&] { rendered.text = make(); });
    return std::shared_ptr<const std::string>(snapshot, &rendered.text);
}

constexpr const char kJson[] = "application/json; charset=utf-8";
constexpr const char kPlain[] = "text/plain; charset=utf-8";

}  // namespace

// Built once on first use; the same list is appended to every reply below and handed to the HTTP
// front's limits by RunServe.
const std::vector<std::pair<std::string, std::string>>& AnswerHeaders() {
    static const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Security-Policy", kLivePagePolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    return headers;
}

HttpReply LiveRoutes::Answer(const std::string& method, const std::string& path,
                             const std::string& query) {
    // Counted for every request, refused methods and unknown paths included, before the route is
    // chosen, so a scrape's http_requests figure already includes that scrape.
    ++answered_;
    HttpReply reply;
    // Any other method gets 405, with an Allow field naming the two accepted methods.
    if (method != "GET" && method != "HEAD") {
        reply = Reply(405, kPlain, Text("only GET and HEAD are answered here\n"));
        reply.headers.emplace_back("Allow", "GET, HEAD");
    } else if (path == "/metrics") {
        reply = Metrics(figures_.Latest(settings_.now_ms()));
    } else if (path == "/api/live") {
        // The page's own document: drawn whether or not the log can be read, with its notes.
        const std::shared_ptr<const LiveSnapshot> snapshot = figures_.Latest(settings_.now_ms());
        // Unlike /api/now and /api/recent, this route answers 200 even when the snapshot's status
        // is not ok; the last argument is the milliseconds since the log was last polled.
        reply = Reply(200, kJson,
                      Text(LiveDocument(*snapshot, ParseLiveQuery(query),
                                        settings_.now_ms() - figures_.last_poll_ms())));
    } else if (path == "/api/now" || path == "/api/recent") {
        const std::shared_ptr<const LiveSnapshot> snapshot = figures_.Latest(settings_.now_ms());
        // A snapshot whose status failed gives 503, with its message as a JSON string.
        if (!snapshot->status.ok()) {
            reply = Reply(503, kJson,
                          Text("{\"error\": " + JsonString(snapshot->status.message) + "}\n"));
        } else if (path == "/api/now") {
            reply = Reply(200, kJson, Once(snapshot, snapshot->now_json, [&] {
                              const PoolState* watched = snapshot->pool.get();
                              // When a pool is watched but has never been read (read_ms < 0), an
                              // empty pool text is passed to WithPoolJson.
                              return watched == nullptr
                                         ? NowJson(snapshot->now)
                                         : WithPoolJson(
                                               NowJson(snapshot->now),
                                               watched->read_ms < 0
                                                   ? ""
                                                   : PoolJson(watched->name, watched->figures));
                          }));
        } else {
            reply =
                Reply(200, kJson,
                      Once(snapshot, snapshot->recent_json, [&] { return RecentJson(*snapshot); }));
        }
    } else if (path == "/healthz") {
        const int64_t since = settings_.now_ms() - figures_.last_poll_ms();
        // Healthy only after at least one poll and while the last poll is younger than stale_ms;
        // with stale_ms 10000 and 12500 ms since the last poll, it answers 503 saying 12 s.
        reply = figures_.polls() > 0 && since < settings_.stale_ms
                    ? Reply(200, kPlain, Text("ok\n"))
                    : Reply(503, kPlain,
                            Text("the activity log has not been looked at for " +
                                 std::to_string(since / 1000) + " s\n"));
    } else if (path == "/") {
        reply = Reply(200, "text/html; charset=utf-8", Text(kLivePageHtml));
    } else if (path == "/live.js") {
        reply = Reply(200, "text/javascript; charset=utf-8", Text(kLivePageScript));
    } else if (path == "/live.css") {
        reply = Reply(200, "text/css; charset=utf-8", Text(kLivePageStyle));
    } else if (path == "/favicon.ico") {
        // No body and no content type, only the status and the common fields.
        reply.status = 204;  // browsers ask for it; the page has none
    } else {
        reply = Reply(404, kPlain,
                      Text("not found: the routes are /, /metrics, /api/now, /api/recent, "
                           "/api/live and /healthz\n"));
    }
    // Appended after every branch, errors and the 204 included.
    const auto& every = AnswerHeaders();
    reply.headers.insert(reply.headers.end(), every.begin(), every.end());
    return reply;
}

HttpReply LiveRoutes::Metrics(const std::shared_ptr<const LiveSnapshot>& snapshot) {
    // Counted before it is reported, so the first scrape reports 1.
    ++scrapes_;
    const HttpCounts connections = settings_.connections();
    ExporterFigures own;
    own.started_s = settings_.started_s;
    own.scrapes = scrapes_;
    own.http_requests = answered_;
    own.refused_not_allowed = connections.refused_not_allowed;
    own.refused_busy = connections.refused_busy;
    own.timed_out = connections.timed_out;
    own.connections_waiting = connections.waiting;
    own.connections_open = connections.open;
    own.log_polls = figures_.polls();
    own.last_poll_ms = figures_.last_poll_ms();
    own.version = QAV_VERSION;
    // The seat figures are made once per snapshot; the exporter's own change with each scrape.
    HttpReply reply = Reply(200, kMetricsContentType, Once(snapshot, snapshot->metrics, [&] {
                                return MetricsText(*snapshot, settings_.per_address);
                            }));
    // The per-scrape text goes in the tail, which leaves the cached body shared with other answers
    // unchanged.
    reply.tail = Text(ExporterMetricsText(own));
    return reply;
}

}  // namespace usage
