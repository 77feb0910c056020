// Whether a pool's cluster can be reached, as a server's request and keep-alive threads find
// it, told once per change. Their requests overlap: the outcome of an older request must not
// undo what a newer one found, or each change would be told twice.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace pool {

// The pool's word to its server, to be written as an event.
using Reporter = std::function<void(const std::string& text)>;

class PoolReach {
  public:
    PoolReach(std::string pool_name, Reporter report);

    // Numbers a request about to be sent, so that its outcome can be told from an older one's.
    uint64_t Sending();
    // What the request numbered `sent` found: that the cluster decided, or that it did not.
    void Note(bool reached, uint64_t sent);
    // The last request found that no member could decide: takes and give-backs are refused at
    // once until a request that needs the quorum is answered again.
    bool Unreachable() const;

  private:
    const std::string name_;
    const Reporter report_;
    mutable std::mutex mutex_;
    std::mutex telling_;       // held while a change is found and told, before `mutex_`
    bool reachable_ = true;    // as last told
    uint64_t sends_ = 0;       // requests begun, by either thread
    uint64_t reach_from_ = 0;  // the request whose outcome `reachable_` is
};

}  // namespace pool
