// `qavusage serve`: follows the activity log and answers HTTP with its figures, for
// Prometheus, for scripts and for people, until asked to stop.
#pragma once

#include <functional>
#include <string>

#include "pool/pool_setting.h"
#include "usage/live/allow_list.h"
#include "usage/live/http_front.h"
#include "usage/status.h"
#include "usage/views/now_view.h"

namespace usage {

struct ServeOptions {
    NowSources sources;
    ListenAddress listen;
    AllowList allow;
    HttpLimits limits;
    bool per_address = false;
    int poll_ms = 250;
    bool with_pool = false;  // read `pool` from etcd too
    pool::PoolSetting pool;
    std::function<bool()> stop;                   // asked between polls
    std::function<void(const std::string&)> say;  // what it does, for the operator
};

// Ok when stopped as asked; kFailed when it cannot listen or stopped listening.
Status RunServe(const ServeOptions& options);

}  // namespace usage
