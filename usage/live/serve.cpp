#include "usage/live/serve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "usage/clock.h"
#include "usage/live/live_figures.h"
#include "usage/live/pool_watch.h"
#include "usage/live/routes.h"

namespace usage {
namespace {

// How old a snapshot may be before the service's state and the model file are looked at again.
constexpr int64_t kRefreshMs = 2000;
constexpr int kStepMs = 50;
// How often the seat pool is read: its figures change with every take at any server, and one
// read is one request to etcd.
constexpr int kPoolEveryMs = 1000;

// Reads the pool until `done`, on a thread of its own.
void WatchPool(const pool::PoolSetting& setting, LiveFigures& figures,
               const std::atomic<bool>& done) {
    PoolWatch watch(setting);
    while (!done) {
        watch.Poll(WallClockMs());
        figures.SetPool(watch.State());
        for (int waited = 0; waited < kPoolEveryMs && !done; waited += kStepMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        }
    }
}

}  // namespace

Status RunServe(const ServeOptions& options) {
    LiveFigures figures(options.sources, kRefreshMs);
    RouteSettings settings;
    settings.per_address = options.per_address;
    settings.started_s = WallClockMs() / 1000;
    settings.stale_ms = std::max<int64_t>(10000, 20LL * options.poll_ms);
    settings.now_ms = WallClockMs;
    // The routes report the front's counts, and the front answers with the routes.
    HttpFront* front_seen = nullptr;
    settings.connections = [&front_seen] { return front_seen->counts(); };
    LiveRoutes routes(figures, settings);
    HttpLimits limits = options.limits;
    limits.answer_headers = AnswerHeaders();
    HttpFront front(
        [&routes](const std::string& method, const std::string& path, const std::string& query) {
            return routes.Answer(method, path, query);
        },
        limits, options.allow);
    front_seen = &front;

    std::string error;
    const int port = front.Bind(options.listen, error);
    if (port < 0) {
        return Failure(Code::kFailed, error);
    }
    figures.Poll(WallClockMs());  // answers from the first request on
    options.say("answering on http://" + options.listen.host + ":" + std::to_string(port) +
                "/ (the log " + options.sources.log_path + ")");

    std::atomic<bool> served{false};
    std::thread pool_watcher;
    if (options.with_pool) {
        pool_watcher = std::thread([&] { WatchPool(options.pool, figures, served); });
    }
    std::thread follower([&] {
        while (!served) {
            if (options.stop()) {
                front.Stop();  // again until it is done: the listener may not have started
                std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
                continue;
            }
            figures.Poll(WallClockMs());
            for (int waited = 0; waited < options.poll_ms && !served && !options.stop();
                 waited += kStepMs) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min(kStepMs, options.poll_ms - waited)));
            }
        }
    });
    const bool listened = front.Serve();
    served = true;
    follower.join();
    if (pool_watcher.joinable()) {
        pool_watcher.join();
    }
    if (!listened && !options.stop()) {
        return Failure(Code::kFailed, "the listening socket failed");
    }
    return Ok();
}

}  // namespace usage
