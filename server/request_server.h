// The seat server: loads the model store, writes the log's start-up block, listens on the
// model file's port and serves one request per connection, one connection at a time.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "platform/net.h"

#include "store/read_license.h"

class PolicyGate;
class SharedSeats;

// The one model store of the process, created on first use and kept until the process ends.
CReadLicense& TheModelStore();

// Returns 0, and only when it cannot start serving: no path, a model file that cannot be
// opened, or a failed network set-up (logged). Once serving it does not return.
int RunRequestServer(const char* path);

// What tests, benchmarks and tools may change about a run. The defaults are the service's.
struct ServeOptions {
    CReadLicense* store = nullptr;               // the process-wide store when null
    const std::atomic<bool>* stop = nullptr;     // ends the serving loop when set
    std::function<void(int port)> on_listening;  // told the port once it listens
    int request_wait_ms = 5000;                  // how long a silent connection may wait
    // Connections waiting for their request, at most; fewer when the process may not hold
    // that many open beside what the server needs for itself.
    int max_waiting = 512;
    // The socket calls the server makes; tests put faults here.
    platform::SocketCalls net;
    // The seat policy in force, where one is configured; every take is decided as it says,
    // by the version in force when its request is served.
    PolicyGate* policy = nullptr;
    // Seats shared with other servers, where a pool is configured; opened with the table.
    SharedSeats* shared = nullptr;
    // Where set, the seats held at the end of the run before (its log, kept by this start)
    // are taken again right after the start-up block, and what was carried is told here.
    std::function<void(const std::string& text)> carry_seats;
    // Told why a model file that is there cannot be read (not a regular file, no right), when
    // the run ends for it.
    std::function<void(const std::string& why)> on_model_file_unusable;
};

int RunRequestServer(const char* path, const ServeOptions& options);
