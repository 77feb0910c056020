#include "server/policy_gate.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "config/lic_para.h"

namespace policy = qav::policy;

size_t PolicyGate::HoldingHash::operator()(const Holding& holding) const {
    const std::hash<std::string> hash;
    return hash(holding.address) * 31 + hash(holding.model);
}

std::string PolicyErrorText(const policy::ParseError& error) {
    return error.line > 0 ? "line " + std::to_string(error.line) + ": " + error.what : error.what;
}

PolicyGate::PolicyGate(Report report)
    : report_(std::move(report)), in_force_(std::make_shared<const Version>()) {}

PolicyGate::~PolicyGate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool PolicyGate::Load(const std::string& path, std::string& why) {
    path_ = path;
    applied_ = AppliedPolicyStamp();
    const platform::FileResult looked = file_.Look(path);
    auto version = std::make_shared<Version>();
    policy::ParseError error;
    if (!policy::PolicyFromFile(path, looked, file_.text(), version->policy, error)) {
        why = PolicyErrorText(error);
        return false;
    }
    version->stamp = policy::VersionStamp(file_.text());
    stamp_in_force_ = version->stamp;
    in_force_ = std::move(version);
    RecountGroups();
    return true;
}

void PolicyGate::Watch() {
    if (thread_.joinable()) {
        return;
    }
    try {
        thread_ = std::thread(&PolicyGate::Run, this);
    } catch (const std::system_error&) {
        // No thread to be had: the policy in force stays, and so it is told.
        report_("the seat policy " + path_ +
                " cannot be looked at while the server runs (no thread could be started); "
                "a change comes into force at the next start");
    }
}

void PolicyGate::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        LookOnce();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(kLookEveryMs),
                       [this] { return stopping_ || !retired_.empty(); });
    }
}

// A version that cannot be used is told once, and again only for another reason.
void PolicyGate::TellUnusable(const policy::ParseError& error) {
    const std::string what = "the seat policy " + path_ + " changed and cannot be used (" +
                             PolicyErrorText(error) + "); the policy read before stays in force";
    if (what != unusable_) {
        report_(what);
        unusable_ = what;
    }
}

// Says `what` once, until `told` is cleared again.
void PolicyGate::Tell(const std::string& what, bool& told) {
    if (!told) {
        report_(what);
    }
    told = true;
}

void PolicyGate::LookOnce() {
    std::vector<std::shared_ptr<const Version>> retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retired.swap(retired_);
    }
    retired.clear();  // the versions replaced are freed here, never between two requests

    const std::string applied = AppliedPolicyStamp();
    const platform::FileResult looked = file_.Look(path_);
    if (!file_.changed() && applied == applied_) {
        return;  // nothing new since the last look
    }
    applied_ = applied;
    policy::ParseError error;
    auto version = std::make_shared<Version>();
    if (looked != platform::FileResult::kRead) {
        policy::PolicyFromFile(path_, looked, "", version->policy, error);  // says why
        TellUnusable(error);
        return;
    }
    const std::string stamp = policy::VersionStamp(file_.text());
    if (stamp == stamp_in_force_) {
        told_not_applied_ = false;  // back as it is in force
        unusable_.clear();
        return;
    }
    if (stamp != applied) {
        // Written in place, or still being written: whatever the writer's pace, only the
        // administrator knows when it is done.
        Tell("the seat policy " + path_ +
                 " changed; it is not in force until it is applied (qavpolicy apply), and the "
                 "policy read before stays in force until then",
             told_not_applied_);
        return;
    }
    if (!policy::PolicyFromFile(path_, looked, file_.text(), version->policy, error)) {
        TellUnusable(error);
        refused_ = true;
        return;
    }
    version->stamp = stamp;
    stamp_in_force_ = stamp;
    told_not_applied_ = false;
    unusable_.clear();
    const std::string counts = std::to_string(version->policy.groups.size()) + " groups, " +
                               std::to_string(version->policy.rules.size()) + " rules in force";
    std::shared_ptr<const Version> unused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unused = std::move(ready_);  // made ready before and not taken: never in force
        ready_ = version;
        has_ready_ = true;
    }
    report_("the seat policy " + path_ + (refused_ ? " can be used again" : " changed") + ": " +
            counts);
    refused_ = false;
    ReportUnknownModels(version->policy);
}

void PolicyGate::TakeNewVersion() {
    if (!has_ready_.load(std::memory_order_acquire)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready_ == nullptr) {
            return;
        }
        retired_.push_back(std::move(in_force_));
        in_force_ = std::move(ready_);
        has_ready_ = false;
    }
    wake_.notify_all();  // the policy's thread frees what was replaced
    RecountGroups();
}

void PolicyGate::KnowModels(const CReadLicense& store) {
    std::unordered_set<std::string> models;
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        models.insert(name);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        models_ = std::move(models);
    }
    ReportUnknownModels(in_force_->policy);
}

void PolicyGate::ReportUnknownModels(const policy::Policy& read) {
    std::unordered_set<std::string> models;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        models = models_;
    }
    if (models.empty()) {
        return;  // the model file is not read yet
    }
    const std::string unknown = policy::RulesOfUnknownModels(
        read, [&models](const std::string& model) { return models.count(model) > 0; });
    if (!unknown.empty()) {
        report_(
            "the seat policy " + read.path +
            " names models the model file does not hold, whose rules apply to nothing: " + unknown);
    }
}

const std::vector<int>& PolicyGate::Version::GroupsOf(uint32_t ip) const {
    const auto found = groups_of.find(ip);
    if (found != groups_of.end()) {
        return found->second;
    }
    if (groups_of.size() >= kMostAddresses) {
        scratch = policy.GroupsOf(ip);  // not kept: a look costs little anyway
        return scratch;
    }
    return groups_of.emplace(ip, policy.GroupsOf(ip)).first->second;
}

uint32_t PolicyGate::Ip(const std::string& address) {
    uint32_t ip = 0;
    policy::ParseAddress(address, ip);  // the server's own dotted text; 0 if not
    return ip;
}

bool PolicyGate::MayTake(const std::string& address, const std::string& model, int64_t free_seats) {
    policy::Holdings holdings;
    holdings.held = Held(address, model);
    holdings.free_seats = free_seats;
    holdings.group_held = GroupHeld(model);
    const uint32_t ip = Ip(address);
    return policy::DecideTake(in_force_->policy, ip, model, holdings, &in_force_->GroupsOf(ip))
        .allowed;
}

const std::unordered_map<int, int64_t>* PolicyGate::GroupHeld(const std::string& model) const {
    const auto groups = group_held_.find(model);
    return groups == group_held_.end() ? nullptr : &groups->second;
}

int64_t PolicyGate::Held(const std::string& address, const std::string& model) const {
    const auto found = held_.find(Holding{address, model});
    return found == held_.end() ? 0 : found->second;
}

void PolicyGate::Took(const std::string& address, const std::string& model) {
    ++held_[Holding{address, model}];
    CountGroups(address, model, 1);
}

void PolicyGate::GaveBack(const std::string& address, const std::string& model) {
    const auto found = held_.find(Holding{address, model});
    if (found == held_.end() || found->second <= 0) {
        return;  // a seat another address took: this one holds none to give
    }
    if (--found->second == 0) {
        held_.erase(found);
    }
    CountGroups(address, model, -1);
}

// The groups of the address with a cap or a reservation on the model count the seats their
// members hold.
void PolicyGate::CountGroups(const std::string& address, const std::string& model, int64_t change) {
    const policy::ModelRules* rules = in_force_->policy.RulesOf(model);
    if (rules == nullptr) {
        return;
    }
    for (int group : in_force_->GroupsOf(Ip(address))) {
        const auto found = rules->groups.find(group);
        if (found != rules->groups.end() &&
            (!found->second.caps.caps.empty() || found->second.keeper >= 0)) {
            group_held_[model][group] += change;
        }
    }
}

void PolicyGate::RecountGroups() {
    group_held_.clear();
    for (const auto& entry : held_) {
        CountGroups(entry.first.address, entry.first.model, entry.second);
    }
}
