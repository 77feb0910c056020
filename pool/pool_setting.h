// The seat pool's setting, QAV_LIN_POOL: which pool this server joins and where its etcd
// members answer. Its form is  NAME@http://HOST:PORT[,http://HOST:PORT...]  for example
// office@http://10.0.0.5:2379,http://10.0.0.6:2379,http://10.0.0.7:2379 (docs/pool.md).
#pragma once

#include <string>
#include <vector>

namespace pool {

struct Endpoint {
    std::string host;  // a name or IPv4 address, or an IPv6 address without its brackets
    int port = 0;
};

struct PoolSetting {
    std::string name;  // 1 to 64 of A-Z a-z 0-9 . _ -, so that it can name etcd keys
    std::vector<Endpoint> endpoints;
};

constexpr size_t kMostEndpoints = 16;

// 0 when `text` is a setting of that form (blanks around the parts are allowed), -1 when it
// is not; `why` then says what is wrong.
int ParsePoolSetting(const std::string& text, PoolSetting& setting, std::string& why);

}  // namespace pool
