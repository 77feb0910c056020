// What `serve` answers on each of its fixed routes. Nothing a request says reaches the disk or
// changes anything: the path only picks one of the answers below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "usage/live/http_front.h"
#include "usage/live/live_figures.h"

namespace usage {

struct RouteSettings {
    bool per_address = false;  // per-address series in the metrics
    int64_t started_s = 0;     // when the exporter started
    int64_t stale_ms = 10000;  // /healthz fails once the log was not looked at for this long
    std::function<int64_t()> now_ms;
    std::function<HttpCounts()> connections;
};

// The header fields of every answer: the page's content policy and no caching or sniffing.
const std::vector<std::pair<std::string, std::string>>& AnswerHeaders();

class LiveRoutes {
  public:
    LiveRoutes(LiveFigures& figures, RouteSettings settings)
        : figures_(figures), settings_(std::move(settings)) {}

    HttpReply Answer(const std::string& method, const std::string& path,
                     const std::string& query = std::string());

  private:
    HttpReply Metrics(const std::shared_ptr<const LiveSnapshot>& snapshot);

    LiveFigures& figures_;
    const RouteSettings settings_;
    std::atomic<int64_t> answered_{0};
    std::atomic<int64_t> scrapes_{0};
};

}  // namespace usage
