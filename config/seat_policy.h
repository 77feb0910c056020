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

// Caps in the file's order, each kept only where it is lower than every cap before it: a cap
// at or above an earlier one can never be the first to refuse. So the caps fall as the rules
// go on, and the first that a count reaches is found by halving, however many there are.
struct Caps {
    std::vector<std::pair<int64_t, int>> caps;  // (the cap, its rule)
    void Add(int64_t cap, int rule);
    // The first rule whose cap `held` reaches, or -1.
    int FirstReached(int64_t held) const;
};

// What the rules of one model (or those for every model) say of one group.
struct GroupRules {
    int deny = -1;         // the first DENY naming it
    bool allowed = false;  // an ALLOW names it
    Caps caps;             // its LIMIT GROUP lines
    // Its RESERVE lines: the seats each keeps, in rising order, and the sums of each tail.
    std::vector<int64_t> kept;
    std::vector<int64_t> kept_from;
    int keeper = -1;  // its first RESERVE line
    // The seats its RESERVE lines keep while its addresses hold `held` (each line's SEATS less
    // what they hold, never below none), summed over its lines.
    int64_t Kept(int64_t held) const;
};

// The rules of one model, or those for every model, folded by group: a decision looks up the
// groups of the address that asks, never the lines or the names of the rules, so repeating a
// rule or a name costs nothing.
struct ModelRules {
    std::unordered_map<int, GroupRules> groups;
    int first_allow = -1;      // the first ALLOW, of any group
    Caps client_caps;          // LIMIT PER_CLIENT
    std::vector<int> keepers;  // the groups with a RESERVE, by their first RESERVE line
};

struct Policy {
    std::string path;
    std::vector<Group> groups;
    std::vector<Rule> rules;  // in the order of the file
    // The rules of each model, and those for every model, in the file's order.
    std::unordered_map<std::string, std::vector<int>> by_model;
    std::vector<int> every_model;
    std::unordered_map<std::string, int> group_index;  // a group's place in `groups`
    // The same, folded, as decisions use them (made once the file is read).
    std::unordered_map<std::string, ModelRules> model_rules;
    ModelRules every_rules;
    // The groups that some rule names, by the networks they hold: for each prefix length in
    // use, the network's address to those groups.
    std::vector<std::pair<int, std::unordered_map<uint32_t, std::vector<int>>>> named_networks;

    int GroupIndex(const std::string& name) const;
    // Whether `ip` lies in group `group`.
    bool InGroup(int group, uint32_t ip) const;
    // The groups `ip` lies in that some rule names, in rising order: at most one look a prefix
    // length in use, whatever the number of groups and networks.
    std::vector<int> GroupsOf(uint32_t ip) const;
    // The rules of `model`, folded; null when there are none.
    const ModelRules* RulesOf(const std::string& model) const;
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

// What `qavpolicy apply` records of a version of the policy file, and the server compares
// with the text it reads: the text's length and a 64-bit FNV-1a hash of its bytes, as
// "LENGTH:16 hex digits". It tells one version from another, so that a version still being
// written never passes for the one applied; it protects nothing (whoever may write the file
// may write any policy into it).
std::string VersionStamp(const std::string& text);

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

// The decision on a take of `model` by `ip`. A give-back is the server's to decide: under a
// policy it is granted only to an address that holds a seat of the model.
// `groups_of_ip` is policy.GroupsOf(ip), which a caller may keep for the address until the
// policy changes; worked out here when null. A decision costs a look per group of the address
// that the model's rules (or those for every model) name, and one per group keeping seats of
// the model, whatever the number of lines and names in the file.
Decision DecideTake(const Policy& policy, uint32_t ip, const std::string& model,
                    const Holdings& holdings, const std::vector<int>* groups_of_ip = nullptr);

}  // namespace qav::policy
