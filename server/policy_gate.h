// The seat policy as the request path applies it: the policy in force, read again when its
// file changes and has settled (looked at no more than once a second, never read for a
// request), and the seats each client address holds, which only the server can count.
// Requests are served one at a time, and the policy is changed only between two of them, so
// each is decided by one whole policy.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/seat_policy.h"
#include "platform/cached_file.h"
#include "store/read_license.h"

class PolicyGate {
  public:
    // Told to the administrator (the event log): a new version taken, or one refused.
    using Report = std::function<void(const std::string& text)>;

    explicit PolicyGate(Report report) : report_(std::move(report)) {}

    // Reads the policy the server starts with. False, with `why` naming the line and what is
    // wrong, when it cannot be used.
    bool Load(const std::string& path, std::string& why);
    // Between two requests: a file that changed and settled is read and parsed on a thread of
    // its own; at a later call, once that is done, a good version replaces the policy, a bad
    // one leaves it in force. Either is reported once.
    void Refresh(int64_t now_ms);
    // Whether a version is being read, which a later Refresh takes.
    bool reading() const { return reading_.valid(); }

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

    const qav::policy::Policy& policy() const { return policy_; }
    int64_t Held(const std::string& address, const std::string& model) const;
    // The seats of `model` each group with a cap or a reservation on it holds; null for none.
    const std::unordered_map<int, int64_t>* GroupHeld(const std::string& model) const;

    // How often the file is looked at.
    static constexpr int64_t kLookEveryMs = 1000;
    // Addresses whose every-model verdict is kept; past it the store starts again.
    static constexpr size_t kMostVerdicts = 65536;

  private:
    static uint32_t Ip(const std::string& address);
    void CountGroups(const std::string& address, const std::string& model, int64_t change);
    void RecountGroups();
    void ReportUnknownModels();

    // A version read (and parsed) off the serving thread.
    struct Reading {
        bool is_new = false;  // not the version known, and settled while it was read
        platform::FileResult result = platform::FileResult::kMissing;
        std::shared_ptr<const std::string> text;
        bool parsed = false;
        qav::policy::Policy policy;
        qav::policy::ParseError error;
    };
    Reading Read(const std::string& path, platform::FileResult looked_at,
                 const platform::FileIdentity& seen, platform::FileResult known_result,
                 const std::shared_ptr<const std::string>& known_text);
    void Take(Reading reading);

    struct Holding {
        std::string address, model;
        bool operator==(const Holding& other) const {
            return address == other.address && model == other.model;
        }
    };
    struct HoldingHash {
        size_t operator()(const Holding& holding) const;
    };

    qav::policy::Policy policy_;
    platform::CachedFile file_{qav::policy::kLongestPolicyFile};
    // What the last look saw, to tell a file that has settled from one being written.
    platform::FileResult seen_result_ = platform::FileResult::kMissing;
    platform::FileIdentity seen_;
    // The version last taken or refused.
    platform::FileResult known_result_ = platform::FileResult::kMissing;
    std::shared_ptr<const std::string> known_text_;
    int64_t next_look_ms_ = 0;
    bool refused_ = false;  // the file's latest version could not be used
    Report report_;
    // The version being read; it is waited for before the members it uses go.
    std::future<Reading> reading_;
    std::unordered_set<std::string> models_;  // of the model file; empty until known
    std::unordered_map<Holding, int64_t, HoldingHash> held_;  // seats held
    // Per model, the seats its groups (with a cap or a reservation on it) hold.
    std::unordered_map<std::string, std::unordered_map<int, int64_t>> group_held_;
    // What the every-model rules say of each address, until the policy changes.
    std::unordered_map<uint32_t, qav::policy::EveryModelVerdict> verdicts_;
};

// "line 4: no group "desing" is defined above this line", or what is wrong with the file.
std::string PolicyErrorText(const qav::policy::ParseError& error);
