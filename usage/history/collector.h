// The collector: follows the activity log as the server writes it and stores every request
// line, with the time it was seen, in the usage history. Where it has read to is stored in the
// same transaction as the lines, so a collector that stops (or whose database goes away)
// carries on where the database says, losing and repeating nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net.h"
#include "usage/history/database.h"
#include "usage/log/replay.h"

namespace usage {

struct CollectorOptions {
    std::string log_path;
    std::string target;   // a SQLite file or a "postgresql://" address
    std::string server;   // the label of this server's rows
    std::string service;  // the service whose stops end the server's runs; "" for none
    int poll_ms = 250;
    size_t batch_lines = 5000;  // lines written in one transaction at most
    bool once = false;          // stop when everything written so far is stored
    int busy_wait_ms = kDefaultBusyWaitMs;
    std::function<int64_t()> now_ms;
    std::function<void(int)> sleep_ms;
    std::function<bool()> stop;  // asked between polls and retries
    std::function<void(const std::string&)> say;
    // Store the host name of each new client address, looked up aside so that a slow name
    // service never holds the collector back.
    bool resolve = false;
    std::function<bool(const std::string&, std::string&)> look_up_host = platform::HostNameOf;
};

// How long `once` waits for host names still being looked up before it stops without them.
constexpr int kOnceNameWaitMs = 2000;

// How many tries in a row with `once` before the collector gives up on the database.
constexpr int kOnceAttempts = 5;

// Ok when stopped as asked (or, with `once`, when all is stored); kForeignLog when the log is
// not an activity log or cannot be read, kNewerHistory when the database is from a newer
// version, kGaveUp when with `once` the database could not be used kOnceAttempts times in a
// row. The reason has been said already. What it follows, and where to, is said once the
// database took its first connection.
Status RunCollector(const CollectorOptions& options);

// The clock and sleep of a real run; a pause ends early once `options.stop` says so. The
// options must outlive the run.
void UseRealTime(CollectorOptions& options);

}  // namespace usage
