// Host names of client addresses, looked up by a thread of their own one at a time, so that a
// slow or silent name service never holds the collector back: Ask hands an address over and
// returns at once, Answers gives what has been found since.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usage {

class HostNames {
  public:
    using Lookup = std::function<bool(const std::string& address, std::string& name)>;
    struct Answer {
        std::string address;
        std::string host;  // "" when the name service gave none
        int64_t seen_ms;   // when the collector first saw the address
    };

    // Addresses waiting at most; more are turned away until the lookups catch up.
    static constexpr size_t kMostWaiting = 1000;

    explicit HostNames(Lookup lookup);
    // Never waits for a lookup under way: the thread ends once it returns.
    ~HostNames();
    HostNames(const HostNames&) = delete;
    HostNames& operator=(const HostNames&) = delete;

    // False when too many wait already: ask again later.
    bool Ask(const std::string& address, int64_t seen_ms);
    std::vector<Answer> Answers();
    // Waits up to `ms` until every address asked has its answer; false if some have none.
    bool WaitForAll(int ms);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace usage
