#include "pool/etcd_client.h"

#include <httplib.h>

#include <algorithm>

#include "pool/etcd_wire.h"

namespace pool {
namespace {

using Clock = std::chrono::steady_clock;

template <typename Duration>
void SplitTime(Duration d, time_t& seconds, time_t& microseconds) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    seconds = static_cast<time_t>(us / 1000000);
    microseconds = static_cast<time_t>(us % 1000000);
}

// Nothing of the request left this client: no connection could be made to the member.
bool NothingSent(const httplib::Result& result) {
    return result.error() == httplib::Error::Connection ||
           result.error() == httplib::Error::ConnectionTimeout;
}

}  // namespace

EtcdClient::EtcdClient(std::vector<Endpoint> endpoints, Timing timing)
    : endpoints_(std::move(endpoints)), timing_(timing) {
    for (const Endpoint& endpoint : endpoints_) {
        auto client = std::make_unique<httplib::Client>(endpoint.host, endpoint.port);
        time_t s = 0;
        time_t us = 0;
        SplitTime(timing_.connect, s, us);
        client->set_connection_timeout(s, us);
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);  // a request is one small write; never wait to fill a packet
        clients_.push_back(std::move(client));
    }
}

EtcdClient::~EtcdClient() = default;

Posted EtcdClient::Post(const std::string& path, const std::string& body, Repeat repeat,
                        std::string& answer) {
    const Clock::time_point deadline = Clock::now() + timing_.whole;
    for (size_t tried = 0; tried < clients_.size() && Clock::now() < deadline; ++tried) {
        httplib::Client& client = *clients_[current_];
        // No member may take more than what is left of the whole request's time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        time_t s = 0;
        time_t us = 0;
        SplitTime(std::min(timing_.answer, left), s, us);
        client.set_read_timeout(s, us);
        client.set_write_timeout(s, us);
        const httplib::Result result = client.Post(path.c_str(), body, "application/json");
        if (result && IsEtcdDecision(result->status, result->body)) {
            answer = result->body;
            return Posted::kAnswered;
        }
        current_ = (current_ + 1) % clients_.size();
        if (repeat == Repeat::kNever && !NothingSent(result)) {
            return Posted::kUnknown;  // the next request starts at another member
        }
    }
    return Posted::kUnreachable;
}

}  // namespace pool
