// Posts to etcd's v3 JSON gateway, member by member: a member that cannot be reached, or
// that answers that it cannot serve (no leader, no quorum, a time-out), passes the request
// to the next, and the whole request is bounded in time. One client serves one thread.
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

enum class Posted {
    kAnswered,     // `answer` holds the member's answer (etcd's own refusal included)
    kUnreachable,  // no member answered in time
};

class EtcdClient {
  public:
    EtcdClient(std::vector<Endpoint> endpoints, Timing timing);
    ~EtcdClient();
    EtcdClient(const EtcdClient&) = delete;
    EtcdClient& operator=(const EtcdClient&) = delete;

    Posted Post(const std::string& path, const std::string& body, std::string& answer);

  private:
    std::vector<Endpoint> endpoints_;
    std::vector<std::unique_ptr<httplib::Client>> clients_;  // kept open between requests
    Timing timing_;
    size_t current_ = 0;  // the member that answered last, asked first
};

}  // namespace pool
