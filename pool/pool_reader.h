// What a seat pool holds, read from etcd for the administrator's tools: which servers are in
// it, each model's count and the seats held of it through each server. One read, at one
// revision of the cluster, so that the figures always agree with each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/etcd_client.h"
#include "pool/pool_setting.h"

namespace pool {

struct PoolServerFigures {
    std::string lease;  // its id, as in the keys
    std::string label;  // computer:port, as the server names itself
    int64_t held = 0;   // seats of every model held through it
};

struct PoolHolding {
    std::string lease;
    int64_t seats = 0;
};

struct PoolAddressHolding {
    std::string address;  // the client's, as its servers saw it
    int64_t seats = 0;
};

struct PoolModelFigures {
    std::string name;     // as the model files have it
    int64_t seats = 0;    // the smallest of the servers' counts, which the pool keeps to
    bool differ = false;  // the servers' files do not agree on the count
    int64_t held = 0;
    std::vector<PoolHolding> held_by;                 // the servers holding some, by lease
    std::vector<PoolAddressHolding> held_by_address;  // the addresses holding some, by address
};

struct PoolFigures {
    int64_t revision = 0;
    std::vector<PoolServerFigures> servers;  // by label
    std::vector<PoolModelFigures> models;    // by name
};

enum class PoolRead {
    kRead,
    kUnreachable,  // no member answered in time
    kRefused,      // a member answered, but not with the figures (an etcd error, or not etcd)
};

class PoolReader {
  public:
    PoolReader(const PoolSetting& setting, Timing timing);
    PoolRead Read(PoolFigures& figures);

  private:
    std::string prefix_;
    EtcdClient client_;
};

}  // namespace pool
