// The seat policy as the request path applies it: the version in force, and the seats each
// client address holds, which only the server can count.
//
// A changed file is never put in force by itself: a look cannot tell a writer that pauses
// (an editor that empties the file and writes it again, a script writing in pieces) from
// one that is done. A version comes into force while the server runs only once the
// administrator has applied it (`qavpolicy apply`, which checks the file and records its
// stamp in QAV_LIN_POLICY_APPLIED), and only when the text read is exactly the one applied.
// The policy's own thread looks at the file and the stamp once a second and reads, parses
// and folds a new version; the serving thread puts it in force between two requests with the
// swap of a pointer, and hands the version it replaced back to be freed there. So each
// request is decided by one whole policy, a version is in force within a second of being
// applied whether requests come or not, and no request waits for a large policy to be read
// or freed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/seat_policy.h"
#include "platform/cached_file.h"
#include "store/read_license.h"

class PolicyGate {
  public:
    // Told to the administrator (the event log): a new version taken, or one refused. Called
    // on the policy's thread as well as on the caller's.
    using Report = std::function<void(const std::string& text)>;

    explicit PolicyGate(Report report);
    ~PolicyGate();  // ends the policy's thread
    PolicyGate(const PolicyGate&) = delete;
    PolicyGate& operator=(const PolicyGate&) = delete;

    // Reads the policy the server starts with, as the file is then. False, with `why` naming
    // the line and what is wrong, when it cannot be used.
    bool Load(const std::string& path, std::string& why);
    // Starts the policy's own thread, which looks once every kLookEveryMs.
    void Watch();
    // One look at the file and at the stamp applied, as the policy's thread makes: a version
    // applied is read, parsed and made ready to take; one that is not (or cannot be used) is
    // reported once. Tests call it instead of starting the thread.
    void LookOnce();
    // Between two requests, on the serving thread: a version made ready replaces the one in
    // force. What it replaced is freed by the policy's thread (at its next look).
    void TakeNewVersion();

    // The models of the server's model file, once it is read: rules of the policy in force
    // (and of every version taken later) that name another model are reported, once per
    // version, as they apply to nothing.
    void KnowModels(const CReadLicense& store);

    // Whether `address` may take a seat of `model`, of which `free_seats` are free.
    bool MayTake(const std::string& address, const std::string& model, int64_t free_seats);
    // A take granted, a give-back granted: the seats `address` holds. A give-back is granted
    // under a policy only to an address that holds a seat of the model.
    void Took(const std::string& address, const std::string& model);
    void GaveBack(const std::string& address, const std::string& model);

    // The version in force (on the serving thread).
    const qav::policy::Policy& policy() const { return in_force_->policy; }
    // The same, for a test to see when it is gone.
    std::weak_ptr<const void> in_force() const { return in_force_; }
    int64_t Held(const std::string& address, const std::string& model) const;
    // The seats of `model` each group with a cap or a reservation on it holds; null for none.
    const std::unordered_map<int, int64_t>* GroupHeld(const std::string& model) const;

    // How often the policy's thread looks.
    static constexpr int64_t kLookEveryMs = 1000;
    // Addresses whose groups a version keeps; past it the store starts again.
    static constexpr size_t kMostAddresses = 65536;

  private:
    // A version read, parsed and folded, with what the serving thread learns of it.
    struct Version {
        qav::policy::Policy policy;
        std::string stamp;  // of its text
        // The named groups of each address that asked, until the version is replaced (used
        // on the serving thread only).
        mutable std::unordered_map<uint32_t, std::vector<int>> groups_of;
        mutable std::vector<int> scratch;  // of an address past kMostAddresses
        const std::vector<int>& GroupsOf(uint32_t ip) const;
    };

    static uint32_t Ip(const std::string& address);
    void CountGroups(const std::string& address, const std::string& model, int64_t change);
    void RecountGroups();
    void ReportUnknownModels(const qav::policy::Policy& policy);
    void Tell(const std::string& what, bool& told);
    void TellUnusable(const qav::policy::ParseError& error);
    void Run();

    struct Holding {
        std::string address, model;
        bool operator==(const Holding& other) const {
            return address == other.address && model == other.model;
        }
    };
    struct HoldingHash {
        size_t operator()(const Holding& holding) const;
    };

    const Report report_;

    // The serving thread's: the version in force and the counts.
    std::shared_ptr<const Version> in_force_;
    std::unordered_map<Holding, int64_t, HoldingHash> held_;  // seats held
    // Per model, the seats its groups (with a cap or a reservation on it) hold.
    std::unordered_map<std::string, std::unordered_map<int, int64_t>> group_held_;

    // The policy's thread's (or a test's, calling LookOnce): what was looked at.
    std::string path_;
    platform::CachedFile file_{qav::policy::kLongestPolicyFile};
    std::string stamp_in_force_;  // of the version in force, or of the one made ready
    std::string applied_;         // the stamp last read
    bool told_not_applied_ = false;
    std::string unusable_;  // what was told of a version that cannot be used
    bool refused_ = false;  // the latest version applied could not be used

    // Between the two threads.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<const Version> ready_;                 // made ready, not yet taken
    std::atomic<bool> has_ready_{false};                   // also looked at without the lock
    std::vector<std::shared_ptr<const Version>> retired_;  // replaced, to be freed
    std::unordered_set<std::string> models_;               // of the model file; empty until known
    bool stopping_ = false;
    std::thread thread_;
};

// "line 4: no group "desing" is defined above this line", or what is wrong with the file.
std::string PolicyErrorText(const qav::policy::ParseError& error);
