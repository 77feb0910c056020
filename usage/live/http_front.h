// The HTTP side of `serve`: a small GET-only responder on the platform's sockets. It decides
// which connections it takes and for how long, so that slow or hostile clients cannot use up
// the program: who may connect, how many connections may wait for their request (and from
// one address), how many are answered at once (in all and from one address), how many bytes a
// request head may have, and how long a connection may last. Every connection gets one answer
// and is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "usage/live/allow_list.h"

namespace usage {

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    // Sent one after the other, each shared with the cache it came from, so that answers
    // being sent at once share their texts instead of holding a copy each.
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const std::string> tail;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request that passed the limits: method, path and query (what followed the '?').
using HttpHandler = std::function<HttpReply(const std::string& method, const std::string& path,
                                            const std::string& query)>;

struct HttpLimits {
    int connections = 64;              // answered at once; more are closed unanswered
    int per_address = 16;              // of them from one address
    int seconds = 10;                  // from accepting a connection to closing it
    size_t request_bytes = 16 * 1024;  // the request line and headers, and any body
    size_t headers = 64;
    // Sent with the front's own answers (to a request it refuses) as with every other.
    std::vector<std::pair<std::string, std::string>> answer_headers;
};

struct HttpCounts {
    int64_t refused_not_allowed = 0;
    int64_t refused_busy = 0;
    int64_t timed_out = 0;  // closed at their deadline before their request arrived
    int64_t waiting = 0;    // for their request
    int64_t open = 0;       // being answered
};

class HttpFront {
  public:
    HttpFront(HttpHandler handler, const HttpLimits& limits, const AllowList& allow);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // The port bound (a free one where 0 was asked for), or -1 with `error` set.
    int Bind(const ListenAddress& where, std::string& error);
    // Answers until Stop(); false when the listening socket failed.
    bool Serve();
    // May be called from any thread, also before Serve().
    void Stop();
    HttpCounts counts() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace usage
