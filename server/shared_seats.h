// Seats shared with other servers: where one is configured, a take or give-back of a model
// this server's table holds is decided there, not by the table's own counts. Without one the
// table alone decides, on a path that knows nothing of this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SharedModel {
    std::string name;
    uint32_t seats = 0;  // as this server's model file states them
};

class SharedSeats {
  public:
    virtual ~SharedSeats() = default;

    // Once the model file is read, before the first request: the table and the port served.
    virtual void Open(const std::vector<SharedModel>& models, int port) = 0;
    // 1 when a seat was taken for the client `address`, -1 when none was. `may`, where
    // given, is asked with the seats of the model free everywhere just before one is taken,
    // and a false refuses the take.
    virtual int Take(const std::string& model, const std::string& address,
                     const std::function<bool(int64_t free_seats)>& may) = 0;
    // 1 when a seat that `address` holds was given back, wherever it was taken; -1 when the
    // address holds none anywhere or it could not be given back.
    virtual int GiveBack(const std::string& model, const std::string& address) = 0;
};
