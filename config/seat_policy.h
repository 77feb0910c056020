// The seat policy: which client addresses may take seats of which models, how many one
// address or one group may hold at once, and seats kept for a group. Read from the file named
// by QAV_LIN_POLICY (docs/policy.md has the grammar and the order in which rules apply);
// without one, the server hands out seats as it always has.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file.h"

namespace qav::policy {

// An IPv4 network: an address and the length of its prefix (32 for one address).
struct Network {
    uint32_t address = 0;  // host bits cleared
    int prefix = 32;
    bool Holds(uint32_t ip) const {
        return prefix == 0 || (ip >> (32 - prefix)) == (address >> (32 - prefix));
    }
};

struct Group {
    std::string name;
    std::vector<Network> networks;
};

// Every model, in ALLOW and DENY.
constexpr const char kEveryModel[] = "*";

enum class Kind { kAllow, kDeny, kClientLimit, kGroupLimit, kReserve };

struct Rule {
    Kind kind = Kind::kAllow;
    int line = 0;
    std::string model;        // a model's name, or kEveryModel for ALLOW and DENY
    std::vector<int> groups;  // indexes into Policy::groups: ALLOW/DENY one or more, else one
    int64_t count = 0;        // PER_CLIENT, MAX or SEATS
};

struct Policy {
    std::string path;
    std::vector<Group> groups;
    std::vector<Rule> rules;  // in the order of the file
    // The rules of each model, and those for every model, in the file's order.
    std::unordered_map<std::string, std::vector<int>> by_model;
    std::vector<int> every_model;
    std::unordered_map<std::string, int> group_index;  // a group's place in `groups`

    int GroupIndex(const std::string& name) const;
    // Whether `ip` lies in group `group`.
    bool InGroup(int group, uint32_t ip) const;
};

struct ParseError {
    int line = 0;  // 0: the file as a whole (cannot be read, too large)
    std::string what;
};

// A policy file of more than this is refused unread.
constexpr size_t kLongestPolicyFile = 4 * 1024 * 1024;

// Reads a policy from its text. False with `error` set at the first line that is wrong.
bool ParsePolicy(const std::string& text, Policy& policy, ParseError& error);
// Reads the file at `path`: only a regular file of at most kLongestPolicyFile bytes.
bool ReadPolicyFile(const std::string& path, Policy& policy, ParseError& error);
// The policy of a file already read (`read` says how that went, `text` is what it holds).
bool PolicyFromFile(const std::string& path, platform::FileResult read, const std::string& text,
                    Policy& policy, ParseError& error);

// "10.0.0.0/8" or "10.1.2.3" to a network; false when it is neither.
bool ParseNetwork(const std::string& text, Network& network);
// A dotted-decimal IPv4 address; false when the text is not one.
bool ParseAddress(const std::string& text, uint32_t& ip);
std::string NetworkText(const Network& network);

// The rules that name a model `known` does not hold: they apply to nothing. "line 3 (CAD),
// line 7 (PLOTTER)"; "" when every named model is known.
std::string RulesOfUnknownModels(const Policy& policy,
                                 const std::function<bool(const std::string&)>& known);

// Reservations that nobody can use: the group they keep seats for is denied the model by a
// rule of the same policy. One text a reservation ("line 7: the seats kept for night are for
// nobody: line 3 denies night the model CAM"); none when every reservation can be used.
std::vector<std::string> ReservationsForNobody(const Policy& policy);

// A rule as the checker prints it, in the file's own words.
std::string RuleText(const Policy& policy, const Rule& rule);

// What a take would meet, beside the policy: the seats of the model the address and each
// group hold, and the model's free seats.
struct Holdings {
    int64_t held = 0;  // by the address
    // By each group, of the model; none when null.
    const std::unordered_map<int, int64_t>* group_held = nullptr;
    int64_t free_seats = 0;  // as the server counts them now
};

struct Decision {
    bool allowed = true;
    int rule = -1;       // index of the rule that refused, -1 when none did
    std::string reason;  // for people, when refused
};

// What the rules for every model (MODEL=*) say of an address, whatever the model: the first
// DENY that names one of its groups, and the first ALLOW when none admits it (-1: none).
// The same for every take by the address, so a caller may keep it until the policy changes.
struct EveryModelVerdict {
    int deny = -1;
    int allow = -1;
};
EveryModelVerdict JudgeEveryModel(const Policy& policy, uint32_t ip);

// The decision on a take of `model` by `ip`. A give-back is the server's to decide: under a
// policy it is granted only to an address that holds a seat of the model.
// `every` is JudgeEveryModel's verdict for `ip`, worked out here when null.
Decision DecideTake(const Policy& policy, uint32_t ip, const std::string& model,
                    const Holdings& holdings, const EveryModelVerdict* every = nullptr);

}  // namespace qav::policy
