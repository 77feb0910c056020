#include "server/policy_gate.h"

#include <chrono>
#include <system_error>

size_t PolicyGate::HoldingHash::operator()(const Holding& holding) const {
    const std::hash<std::string> hash;
    return hash(holding.address) * 31 + hash(holding.model);
}

std::string PolicyErrorText(const qav::policy::ParseError& error) {
    return error.line > 0 ? "line " + std::to_string(error.line) + ": " + error.what : error.what;
}

bool PolicyGate::Load(const std::string& path, std::string& why) {
    seen_result_ = platform::LookAtFile(path, seen_);
    const platform::FileResult looked = file_.Look(path);
    known_result_ = looked;
    known_text_ = std::make_shared<const std::string>(file_.text());
    qav::policy::ParseError error;
    qav::policy::Policy read;
    if (!qav::policy::PolicyFromFile(path, looked, file_.text(), read, error)) {
        why = PolicyErrorText(error);
        return false;
    }
    policy_ = std::move(read);
    RecountGroups();
    return true;
}

void PolicyGate::Refresh(int64_t now_ms) {
    if (reading_.valid()) {
        // The policy in force serves until the new version is read and parsed.
        if (reading_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            Take(reading_.get());
        }
        return;
    }
    if (now_ms < next_look_ms_) {
        return;
    }
    next_look_ms_ = now_ms + kLookEveryMs;
    // A version is read only once it has stopped changing: the same at two looks a second
    // apart. An editor that saves in place empties the file and writes it again, and a look
    // between the two must never put "no rules" in force.
    platform::FileIdentity seen;
    const platform::FileResult looked_at = platform::LookAtFile(policy_.path, seen);
    const bool settled = looked_at == seen_result_ && seen == seen_;
    seen_result_ = looked_at;
    seen_ = seen;
    if (!settled) {
        return;
    }
    // Reading and parsing a large policy takes time that requests must not wait for.
    try {
        reading_ = std::async(std::launch::async, &PolicyGate::Read, this, policy_.path, looked_at,
                              seen, known_result_, known_text_);
    } catch (const std::system_error&) {
        Take(Read(policy_.path, looked_at, seen, known_result_, known_text_));  // no thread
    }
}

// On the reading thread: touches only the cached file and what it is given.
PolicyGate::Reading PolicyGate::Read(const std::string& path, platform::FileResult looked_at,
                                     const platform::FileIdentity& seen,
                                     platform::FileResult known_result,
                                     const std::shared_ptr<const std::string>& known_text) {
    Reading reading;
    reading.result = file_.Look(path);
    platform::FileIdentity after;
    if (platform::LookAtFile(path, after) != looked_at || after != seen) {
        return reading;  // written again while it was read: it has not settled after all
    }
    if (reading.result == known_result && known_text && file_.text() == *known_text) {
        return reading;  // the version known, taken or refused
    }
    reading.is_new = true;
    reading.text = std::make_shared<const std::string>(file_.text());
    reading.parsed = qav::policy::PolicyFromFile(path, reading.result, *reading.text,
                                                 reading.policy, reading.error);
    return reading;
}

void PolicyGate::Take(Reading reading) {
    if (!reading.is_new) {
        return;
    }
    known_result_ = reading.result;
    known_text_ = reading.text;
    if (!reading.parsed) {
        refused_ = true;
        report_("the seat policy " + policy_.path + " changed and cannot be used (" +
                PolicyErrorText(reading.error) + "); the policy read before stays in force");
        return;
    }
    policy_ = std::move(reading.policy);
    RecountGroups();
    report_("the seat policy " + policy_.path + (refused_ ? " can be used again" : " changed") +
            ": " + std::to_string(policy_.groups.size()) + " groups, " +
            std::to_string(policy_.rules.size()) + " rules in force");
    refused_ = false;
    ReportUnknownModels();
}

void PolicyGate::KnowModels(const CReadLicense& store) {
    models_.clear();
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        models_.insert(name);
    }
    ReportUnknownModels();
}

void PolicyGate::ReportUnknownModels() {
    if (models_.empty()) {
        return;  // the model file is not read yet
    }
    const std::string unknown = qav::policy::RulesOfUnknownModels(
        policy_, [this](const std::string& model) { return models_.count(model) > 0; });
    if (!unknown.empty()) {
        report_(
            "the seat policy " + policy_.path +
            " names models the model file does not hold, whose rules apply to nothing: " + unknown);
    }
}

uint32_t PolicyGate::Ip(const std::string& address) {
    uint32_t ip = 0;
    qav::policy::ParseAddress(address, ip);  // the server's own dotted text; 0 if not
    return ip;
}

bool PolicyGate::MayTake(const std::string& address, const std::string& model, int64_t free_seats) {
    qav::policy::Holdings holdings;
    holdings.held = Held(address, model);
    holdings.free_seats = free_seats;
    holdings.group_held = GroupHeld(model);
    const uint32_t ip = Ip(address);
    auto verdict = verdicts_.find(ip);
    if (verdict == verdicts_.end()) {
        if (verdicts_.size() >= kMostVerdicts) {
            verdicts_.clear();
        }
        verdict = verdicts_.emplace(ip, qav::policy::JudgeEveryModel(policy_, ip)).first;
    }
    return qav::policy::DecideTake(policy_, ip, model, holdings, &verdict->second).allowed;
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

// The groups with a cap or a reservation on the model count the seats their members hold.
void PolicyGate::CountGroups(const std::string& address, const std::string& model, int64_t change) {
    const auto rules = policy_.by_model.find(model);
    if (rules == policy_.by_model.end()) {
        return;
    }
    const uint32_t ip = Ip(address);
    std::unordered_map<int, int64_t>* counts = nullptr;
    std::vector<int> counted;
    for (int index : rules->second) {
        const qav::policy::Rule& rule = policy_.rules[static_cast<size_t>(index)];
        if (rule.kind != qav::policy::Kind::kGroupLimit &&
            rule.kind != qav::policy::Kind::kReserve) {
            continue;
        }
        const int group = rule.groups[0];
        bool again = false;
        for (int seen : counted) {
            again = again || seen == group;
        }
        if (again || !policy_.InGroup(group, ip)) {
            continue;
        }
        counted.push_back(group);
        counts = counts != nullptr ? counts : &group_held_[model];
        (*counts)[group] += change;
    }
}

void PolicyGate::RecountGroups() {
    verdicts_.clear();
    group_held_.clear();
    for (const auto& entry : held_) {
        CountGroups(entry.first.address, entry.first.model, entry.second);
    }
}
