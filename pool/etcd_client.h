// Posts to etcd's v3 JSON gateway, member by member, bounded in time. A request that may be
// repeated (a read, a lease's grant, keep-alive or revoke) goes on to the next member when one
// cannot be reached or gives no decision. A write may not: once sent, a member that gives no
// decision leaves its outcome unknown (etcd may still commit what it timed out on), and
// sending it again could do it twice; only a member that could not be connected to (so that
// nothing was sent) passes it on. One client serves one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pool/pool_setting.h"

namespace httplib {
class Client;
}

namespace pool {

struct Timing {
    std::chrono::milliseconds connect{250};  // to one member
    std::chrono::milliseconds answer{1000};  // from one member
    std::chrono::milliseconds whole{1500};   // for one request over all members
};

enum class Repeat {
    kMay,    // doing it twice does no harm: reads, and the lease's own requests
    kNever,  // a transaction that writes
};

enum class Posted {
    kAnswered,     // `answer` holds etcd's decision (its own refusal included)
    kUnreachable,  // no member gave a decision in time; a write was sent to none
    kUnknown,      // a write was sent and no decision came back: it may have been done
};

class EtcdClient {
  public:
    EtcdClient(std::vector<Endpoint> endpoints, Timing timing);
    ~EtcdClient();
    EtcdClient(const EtcdClient&) = delete;
    EtcdClient& operator=(const EtcdClient&) = delete;

    Posted Post(const std::string& path, const std::string& body, Repeat repeat,
                std::string& answer);

  private:
    std::vector<Endpoint> endpoints_;
    std::vector<std::unique_ptr<httplib::Client>> clients_;  // kept open between requests
    Timing timing_;
    size_t current_ = 0;  // the member that answered last, asked first
};

}  // namespace pool
