/*
 * Parses a seat policy text of GROUP, ALLOW, DENY, LIMIT and RESERVE lines into a Policy, then
 * compiles per-model, per-group tables that DecideTake consults when an address asks for a seat of
 * a model. Parser reads the lines in one pass into groups and rules. Compile then folds the rules
 * and indexes the ruled groups' networks by prefix. A parse fills a fresh Policy and replaces the
 * caller's only on success. DecideTake checks denies, then allow lists, then caps, then reserved
 * seats, and names the rule that refuses.
 */
#include "config/seat_policy.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "common/text.h"
#include "platform/file.h"

namespace qav::policy {
namespace {

// The largest count any PER_CLIENT, MAX or SEATS may give, well under the bound ParseCount
// requires of `most`.
constexpr int64_t kMostCount = 1000000;

// The words of a line, up to a "#" that starts its comment. A part of a word in double quotes
// keeps its blanks and "#" (a model's name may hold them: MODEL="MY CAD"); the quotes are not
// part of the word. False, with `wrong` set, for a quote that is not closed.
bool Words(const std::string& line, std::vector<std::string>& words, std::string& wrong) {
    words.clear();
    size_t i = 0;
    for (;;) {
        while (i < line.size() && IsSpace(line[i])) {
            ++i;
        }
        // A "#" outside quotes ends the line even right after a word, because the word loop below
        // stops at it.
        if (i == line.size() || line[i] == '#') {
            return true;
        }
        std::string word;
        bool quoted = false;
        // A quote only toggles, so it may open or close mid-word: a"b c"d is the one word ab cd,
        // and "" alone gives an empty word.
        for (; i < line.size() && (quoted || (!IsSpace(line[i]) && line[i] != '#')); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                word += line[i];
            }
        }
        if (quoted) {
            wrong = "a quote is not closed";
            return false;
        }
        words.push_back(word);
    }
}

// A group name is 1 to 64 bytes, each an ASCII letter, digit, _, - or ".".
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        const bool ok =
            IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The KEY=VALUE fields after a rule's keyword.
class Fields {
  public:
    // Starts at words[1], past the keyword. Keys are upper-cased, so model= and MODEL= are one key
    // and may not both appear. A key may not be empty, but a value may: an empty MODEL= is refused
    // later by Model.
    bool Read(const std::vector<std::string>& words, std::string& wrong) {
        for (size_t i = 1; i < words.size(); ++i) {
            const size_t equals = words[i].find('=');
            if (equals == std::string::npos || equals == 0) {
                wrong = "\"" + words[i] + "\" is not KEY=VALUE";
                return false;
            }
            const std::string key = ToUpperAscii(words[i].substr(0, equals));
            if (values_.count(key) != 0) {
                wrong = key + " is given twice";
                return false;
            }
            values_[key] = words[i].substr(equals + 1);
        }
        return true;
    }
    bool Has(const std::string& key) const { return values_.count(key) != 0; }
    const std::string& Get(const std::string& key) const { return values_.at(key); }
    // The keys other than `known`, for an error.
    std::string Unknown(std::initializer_list<const char*> known) const {
        // values_ is unordered, so when several keys are unknown, the one reported is whichever
        // the map yields first.
        for (const auto& entry : values_) {
            if (std::none_of(known.begin(), known.end(),
                             [&entry](const char* k) { return entry.first == k; })) {
                return entry.first;
            }
        }
        return "";
    }

  private:
    // Keys are upper-cased, and values are kept as written.
    std::unordered_map<std::string, std::string> values_;
};

class Parser {
  public:
    // Groups and rules are written straight into `policy`, which must outlive the parser.
    explicit Parser(Policy& policy) : policy_(policy) {}

    // A line with no words (blank, or a comment only) is accepted. GROUP is handled before Fields
    // because its words are a name and networks, not KEY=VALUE. Each rule's checks are chained
    // with &&, so Add runs only when all of them pass.
    bool Line(const std::string& raw, int number, std::string& wrong) {
        std::vector<std::string> words;
        if (!Words(raw, words, wrong)) {
            return false;
        }
        if (words.empty()) {
            return true;
        }
        const std::string keyword = ToUpperAscii(words[0]);
        if (keyword == "GROUP") {
            return ReadGroup(words, wrong);
        }
        Fields fields;
        if (!fields.Read(words, wrong)) {
            return false;
        }
        Rule rule;
        rule.line = number;
        if (keyword == "ALLOW" || keyword == "DENY") {
            rule.kind = keyword == "ALLOW" ? Kind::kAllow : Kind::kDeny;
            return Need(fields, {"MODEL", "GROUPS"}, wrong) && Model(fields, true, rule, wrong) &&
                   Groups(fields.Get("GROUPS"), rule, wrong) && Add(rule);
        }
        // PER_CLIENT decides which LIMIT this is. Need then refuses a GROUP= or MAX= beside it, so
        // the two forms never mix.
        if (keyword == "LIMIT" && fields.Has("PER_CLIENT")) {
            rule.kind = Kind::kClientLimit;
            return Need(fields, {"MODEL", "PER_CLIENT"}, wrong) &&
                   Model(fields, false, rule, wrong) &&
                   Count(fields.Get("PER_CLIENT"), "PER_CLIENT", rule, wrong) && Add(rule);
        }
        // Gives one message naming both forms, instead of Need reporting only that GROUP= is
        // missing.
        if (keyword == "LIMIT" && !fields.Has("GROUP") && !fields.Has("MAX")) {
            wrong = "LIMIT wants PER_CLIENT=N, or GROUP=NAME and MAX=N";
            return false;
        }
        if (keyword == "LIMIT") {
            rule.kind = Kind::kGroupLimit;
            return Need(fields, {"MODEL", "GROUP", "MAX"}, wrong) &&
                   Model(fields, false, rule, wrong) && OneGroup(fields, rule, wrong) &&
                   Count(fields.Get("MAX"), "MAX", rule, wrong) && Add(rule);
        }
        if (keyword == "RESERVE") {
            rule.kind = Kind::kReserve;
            return Need(fields, {"MODEL", "GROUP", "SEATS"}, wrong) &&
                   Model(fields, false, rule, wrong) && OneGroup(fields, rule, wrong) &&
                   Count(fields.Get("SEATS"), "SEATS", rule, wrong) && Add(rule);
        }
        wrong = "unknown keyword \"" + words[0] + "\" (GROUP, ALLOW, DENY, LIMIT or RESERVE)";
        return false;
    }

  private:
    // A group may be given over several lines; each adds its networks.
    bool ReadGroup(const std::vector<std::string>& words, std::string& wrong) {
        // words[0] is GROUP and words[1] the name, so at least one network must follow.
        if (words.size() < 3) {
            wrong = "GROUP wants a name and at least one address or network";
            return false;
        }
        if (!ValidName(words[1]) || words[1] == kEveryModel) {
            wrong = "\"" + words[1] + "\" is not a group name (letters, digits, _ - .)";
            return false;
        }
        // A name seen before has networks added to it, and a new one takes the next index. Compile
        // runs only after every line, so networks added by a later GROUP line also count for rules
        // above it.
        int index = policy_.GroupIndex(words[1]);
        if (index < 0) {
            index = static_cast<int>(policy_.groups.size());
            policy_.groups.push_back({words[1], {}});
            policy_.group_index.emplace(words[1], index);
        }
        for (size_t i = 2; i < words.size(); ++i) {
            Network network;
            if (!ParseNetwork(words[i], network)) {
                wrong = "\"" + words[i] +
                        "\" is not an IPv4 address or network (a.b.c.d or "
                        "a.b.c.d/n)";
                return false;
            }
            std::vector<Network>& networks = policy_.groups[index].networks;
            const bool again = std::any_of(networks.begin(), networks.end(), [&](const Network& n) {
                return n.address == network.address && n.prefix == network.prefix;
            });
            if (!again) {  // a network given twice is the same network
                networks.push_back(network);
            }
        }
        return true;
    }

    // Every listed key must be present and no other key may be; a missing key is reported before
    // an unknown one.
    static bool Need(const Fields& fields, std::initializer_list<const char*> keys,
                     std::string& wrong) {
        for (const char* key : keys) {
            if (!fields.Has(key)) {
                wrong = std::string(key) + "= is missing";
                return false;
            }
        }
        const std::string unknown = fields.Unknown(keys);
        if (!unknown.empty()) {
            wrong = unknown + "= does not belong in this rule";
            return false;
        }
        return true;
    }

    // `every_allowed` is true only for ALLOW and DENY, so the every-model folds never hold caps or
    // reservations.
    static bool Model(const Fields& fields, bool every_allowed, Rule& rule, std::string& wrong) {
        // The server keeps the model file's names in upper case; a rule names them the same way.
        rule.model = ToUpperAscii(fields.Get("MODEL"));
        if (rule.model.empty()) {
            wrong = "MODEL= wants a model's name";
            return false;
        }
        if (rule.model == kEveryModel && !every_allowed) {
            wrong = "MODEL=* is for ALLOW and DENY only; name the model";
            return false;
        }
        return true;
    }

    // A name given twice in one list is the same group: it is kept once, so a rule costs
    // what its groups cost, however often it names them.
    bool Groups(const std::string& list, Rule& rule, std::string& wrong) {
        std::unordered_set<int> named;
        // The list is split at commas, with the last piece running to the end. "A,,B" or a
        // trailing comma yields an empty name, which no group has, so the line is refused. Names
        // are matched exactly, case included.
        for (size_t start = 0; start <= list.size();) {
            const size_t comma = std::min(list.find(',', start), list.size());
            const std::string name = list.substr(start, comma - start);
            start = comma + 1;
            const int index = policy_.GroupIndex(name);
            if (index < 0) {
                wrong = "no group \"" + name + "\" is defined above this line";
                return false;
            }
            if (named.insert(index).second) {
                rule.groups.push_back(index);
            }
        }
        if (rule.groups.empty()) {
            wrong = "GROUPS= wants one or more group names";
            return false;
        }
        return true;
    }

    // LIMIT's and RESERVE's GROUP= must name a group already defined, just as GROUPS= must.
    bool OneGroup(const Fields& fields, Rule& rule, std::string& wrong) {
        const std::string& name = fields.Get("GROUP");
        const int index = policy_.GroupIndex(name);
        if (index < 0) {
            wrong = "no group \"" + name + "\" is defined above this line";
            return false;
        }
        rule.groups.push_back(index);
        return true;
    }

    // ParseCount writes rule.count only on success, and the range in the message is kMostCount's.
    static bool Count(const std::string& text, const char* key, Rule& rule, std::string& wrong) {
        if (!qav::ParseCount(text, kMostCount, rule.count)) {
            wrong =
                std::string(key) + "= wants a whole number from 0 to 1000000, not \"" + text + "\"";
            return false;
        }
        return true;
    }

    // Files the rule's index, in file order, under its model or among the every-model rules. It
    // always returns true so it can close the && chains in Line.
    bool Add(const Rule& rule) {
        const int index = static_cast<int>(policy_.rules.size());
        policy_.rules.push_back(rule);
        if (rule.model == kEveryModel) {
            policy_.every_model.push_back(index);
        } else {
            policy_.by_model[rule.model].push_back(index);
        }
        return true;
    }

    Policy& policy_;
};

std::string CountText(int64_t count) {
    return std::to_string(count);
}

// Compile calls this in file order, so keeping an index only while it is -1 keeps the first DENY
// per group, the first ALLOW, and the first RESERVE per group. keepers lists groups in the order
// of their first RESERVE. Every RESERVE line of a group adds its count to `kept`.
void Fold(ModelRules& folded, const Rule& rule, int index) {
    switch (rule.kind) {
        case Kind::kDeny:
            for (int group : rule.groups) {
                int& deny = folded.groups[group].deny;
                deny = deny < 0 ? index : deny;
            }
            break;
        case Kind::kAllow:
            folded.first_allow = folded.first_allow < 0 ? index : folded.first_allow;
            for (int group : rule.groups) {
                folded.groups[group].allowed = true;
            }
            break;
        case Kind::kClientLimit:
            folded.client_caps.Add(rule.count, index);
            break;
        case Kind::kGroupLimit:
            folded.groups[rule.groups[0]].caps.Add(rule.count, index);
            break;
        case Kind::kReserve: {
            GroupRules& group = folded.groups[rule.groups[0]];
            if (group.keeper < 0) {
                group.keeper = index;
                folded.keepers.push_back(rule.groups[0]);
            }
            group.kept.push_back(rule.count);
            break;
        }
    }
}

// The seats kept by a group's RESERVE lines are summed from the tails of their sorted counts.
void SumTails(GroupRules& group) {
    // kept_from[i] is the sum of kept[i] onward, with a trailing 0: kept {2,5,7} gives kept_from
    // {14,12,7,0}.
    std::sort(group.kept.begin(), group.kept.end());
    group.kept_from.assign(group.kept.size() + 1, 0);
    for (size_t i = group.kept.size(); i-- > 0;) {
        group.kept_from[i] = group.kept_from[i + 1] + group.kept[i];
    }
}

// The rules folded by model and group, and the named groups' networks by prefix: what a
// decision looks at.
void Compile(Policy& policy) {
    // Marks each group that some rule names, so groups that are only defined add nothing to the
    // network index.
    std::vector<bool> named(policy.groups.size(), false);
    for (size_t index = 0; index < policy.rules.size(); ++index) {
        const Rule& rule = policy.rules[index];
        ModelRules& folded =
            rule.model == kEveryModel ? policy.every_rules : policy.model_rules[rule.model];
        Fold(folded, rule, static_cast<int>(index));
        for (int group : rule.groups) {
            named[static_cast<size_t>(group)] = true;
        }
    }
    // Only model_rules can hold RESERVE counts, because Model refuses the every-model name for
    // RESERVE; every_rules needs no sums.
    for (auto& model : policy.model_rules) {
        for (auto& group : model.second.groups) {
            SumTails(group.second);
        }
    }
    // One map per prefix length from 0 to 32, from masked address to the groups with that network.
    // Groups are visited in index order and a group's networks are distinct, so comparing with the
    // last entry keeps each group once per key and each list ascending.
    std::unordered_map<uint32_t, std::vector<int>> by_prefix[33];
    for (size_t group = 0; group < policy.groups.size(); ++group) {
        if (!named[group]) {
            continue;  // no rule names it: it decides nothing
        }
        for (const Network& network : policy.groups[group].networks) {
            std::vector<int>& groups = by_prefix[network.prefix][network.address];
            if (groups.empty() || groups.back() != static_cast<int>(group)) {
                groups.push_back(static_cast<int>(group));
            }
        }
    }
    // Only the prefixes in use are kept, so GroupsOf does one lookup per distinct prefix rather
    // than one test per network.
    for (int prefix = 0; prefix <= 32; ++prefix) {
        if (!by_prefix[prefix].empty()) {
            policy.named_networks.emplace_back(prefix, std::move(by_prefix[prefix]));
        }
    }
}

}  // namespace

// Called in file order. A cap not below the last one kept is dropped: whenever held reaches it,
// the earlier, lower or equal cap is reached too and comes first in the file. So caps fall
// strictly while rule indices rise. For example, caps 5 (rule 2), 3 (rule 7), then 8 (rule 9) keep
// only the first two.
void Caps::Add(int64_t cap, int rule) {
    if (caps.empty() || cap < caps.back().first) {
        caps.emplace_back(cap, rule);
    }
}

// With those caps, held 4 reaches only 3 and gives rule 7. Held 5 reaches both and gives rule 2,
// the first of the tail, and held 2 gives -1. A held count equal to a cap reaches it, so a cap of
// 0 always refuses.
int Caps::FirstReached(int64_t held) const {
    // The caps fall: those that `held` reaches are the tail.
    const auto first =
        std::partition_point(caps.begin(), caps.end(),
                             [held](const std::pair<int64_t, int>& c) { return c.first > held; });
    return first == caps.end() ? -1 : first->second;
}

// Needs kept sorted and kept_from built by SumTails. With kept {2,5,7} and held 3, the first count
// above 3 is at 1, giving 12 - 2*3 = 6, which is (5-3)+(7-3).
int64_t GroupRules::Kept(int64_t held) const {
    // Lines keeping more than `held` keep the rest; the others keep none.
    const size_t first =
        static_cast<size_t>(std::upper_bound(kept.begin(), kept.end(), held) - kept.begin());
    return kept_from[first] - static_cast<int64_t>(kept.size() - first) * held;
}

std::vector<int> Policy::GroupsOf(uint32_t ip) const {
    std::vector<int> found;
    for (const auto& entry : named_networks) {
        const int prefix = entry.first;
        // Shifting a 32-bit value by 32 is undefined, so prefix 0 masks to 0 directly;
        // ParseNetwork does the same.
        const uint32_t address = prefix == 0 ? 0 : ip & (~uint32_t{0} << (32 - prefix));
        const auto groups = entry.second.find(address);
        if (groups != entry.second.end()) {
            found.insert(found.end(), groups->second.begin(), groups->second.end());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

const ModelRules* Policy::RulesOf(const std::string& model) const {
    const auto found = model_rules.find(model);
    return found == model_rules.end() ? nullptr : &found->second;
}

// Mixes each byte into a 64-bit hash (xor, then multiply) and prefixes the text's length. Two
// texts share a stamp only when both their lengths and their hashes agree.
std::string VersionStamp(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::to_string(text.size()) + ":" + hex;
}

int Policy::GroupIndex(const std::string& name) const {
    const auto found = group_index.find(name);
    return found == group_index.end() ? -1 : found->second;
}

// Tests each network of the group from the group's own list, not the prefix index that GroupsOf
// uses.
bool Policy::InGroup(int group, uint32_t ip) const {
    for (const Network& network : groups[static_cast<size_t>(group)].networks) {
        if (network.Holds(ip)) {
            return true;
        }
    }
    return false;
}

bool ParseAddress(const std::string& text, uint32_t& ip) {
    unsigned parts[4];
    char tail = 0;
    if (text.size() > 15 || text.find_first_not_of("0123456789.") != std::string::npos ||
        std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4) {
        return false;
    }
    ip = 0;
    for (unsigned part : parts) {
        if (part > 255) {
            return false;
        }
        ip = (ip << 8) | part;
    }
    return true;
}

bool ParseNetwork(const std::string& text, Network& network) {
    const size_t slash = text.find('/');
    uint32_t ip = 0;
    if (!ParseAddress(text.substr(0, slash), ip)) {
        return false;
    }
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 2 ||
            bits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        prefix = std::stoi(bits);
        if (prefix > 32) {
            return false;
        }
    }
    network.prefix = prefix;
    network.address = prefix == 0 ? 0 : ip & (~uint32_t{0} << (32 - prefix));
    return true;
}

// A /32 is written bare, which is the form ParseNetwork reads as prefix 32.
std::string NetworkText(const Network& network) {
    const uint32_t a = network.address;
    std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                       std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    return network.prefix == 32 ? text : text + "/" + std::to_string(network.prefix);
}

// Fills a fresh Policy that carries over only the path, and moves it into `policy` only when every
// line parses. On failure the caller's policy is unchanged and `error` names the first bad line.
bool ParsePolicy(const std::string& text, Policy& policy, ParseError& error) {
    Policy read;
    read.path = policy.path;
    Parser parser(read);
    int number = 0;
    // A byte-order mark, which some editors put in front of a UTF-8 text, is not a rule.
    const size_t first = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Lines are counted from 1, blank and comment lines included. A final line feed makes no extra
    // empty line, because the loop stops at the end of the text.
    for (size_t start = first; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        // Strips the carriage return of a CRLF line ending.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find('\0') != std::string::npos) {
            error = {number, "the line holds a zero byte"};
            return false;
        }
        std::string wrong;
        if (!parser.Line(line, number, wrong)) {
            error = {number, wrong};
            return false;
        }
    }
    Compile(read);
    policy = std::move(read);
    return true;
}

bool PolicyFromFile(const std::string& path, platform::FileResult read, const std::string& text,
                    Policy& policy, ParseError& error) {
    switch (read) {
        case platform::FileResult::kRead:
            break;
        case platform::FileResult::kMissing:
        case platform::FileResult::kError:
            error = {0, "it cannot be opened"};
            return false;
        case platform::FileResult::kNotRegular:
            error = {0, "it is not a regular file"};
            return false;
        case platform::FileResult::kTooLarge:
            error = {0, "it is larger than " + std::to_string(kLongestPolicyFile) + " bytes"};
            return false;
    }
    policy.path = path;
    return ParsePolicy(text, policy, error);
}

bool ReadPolicyFile(const std::string& path, Policy& policy, ParseError& error) {
    std::string text;
    const platform::FileResult read = platform::ReadWholeFile(path, kLongestPolicyFile, text);
    return PolicyFromFile(path, read, text, policy, error);
}

// For each RESERVE, reports the first DENY in file order that names its group for the same model
// or for every model, at most once per RESERVE. It reads the rules as written, not the compiled
// tables.
std::vector<std::string> ReservationsForNobody(const Policy& policy) {
    std::vector<std::string> found;
    for (const Rule& reserve : policy.rules) {
        if (reserve.kind != Kind::kReserve) {
            continue;
        }
        const int group = reserve.groups[0];
        for (const Rule& deny : policy.rules) {
            const bool applies =
                deny.kind == Kind::kDeny &&
                (deny.model == reserve.model || deny.model == kEveryModel) &&
                std::find(deny.groups.begin(), deny.groups.end(), group) != deny.groups.end();
            if (applies) {
                const std::string& name = policy.groups[static_cast<size_t>(group)].name;
                found.push_back("line " + std::to_string(reserve.line) + ": the seats kept for " +
                                name + " are for nobody: line " + std::to_string(deny.line) +
                                " denies " + name + " the model " + reserve.model);
                break;
            }
        }
    }
    return found;
}

// Lists each rule for a named model that `known` rejects, as "line N (MODEL)" joined by commas;
// gives "" when every model is known.
std::string RulesOfUnknownModels(const Policy& policy,
                                 const std::function<bool(const std::string&)>& known) {
    std::string list;
    for (const Rule& rule : policy.rules) {
        if (rule.model != kEveryModel && !known(rule.model)) {
            list += (list.empty() ? "" : ", ") + std::string("line ") + std::to_string(rule.line) +
                    " (" + rule.model + ")";
        }
    }
    return list;
}

namespace {

// A model's name as a rule writes it: in quotes where it holds a blank or a "#".
std::string ModelWord(const std::string& model) {
    // The parser has already upper-cased model names, so the line written back names the same
    // model. Quoting keeps a blank or "#" inside the word when Words reads the line again.
    const bool quote =
        std::any_of(model.begin(), model.end(), [](char c) { return IsSpace(c) || c == '#'; });
    return quote ? "\"" + model + "\"" : model;
}

}  // namespace

// Rebuilds a rule's line from its parsed form. Group names are joined by commas in the rule's
// order, with duplicates already dropped; LIMIT with GROUP= and RESERVE each hold one group.
std::string RuleText(const Policy& policy, const Rule& rule) {
    std::string groups;
    for (int group : rule.groups) {
        groups += (groups.empty() ? "" : ",") + policy.groups[static_cast<size_t>(group)].name;
    }
    switch (rule.kind) {
        case Kind::kAllow:
            return "ALLOW MODEL=" + ModelWord(rule.model) + " GROUPS=" + groups;
        case Kind::kDeny:
            return "DENY MODEL=" + ModelWord(rule.model) + " GROUPS=" + groups;
        case Kind::kClientLimit:
            return "LIMIT MODEL=" + ModelWord(rule.model) + " PER_CLIENT=" + CountText(rule.count);
        case Kind::kGroupLimit:
            return "LIMIT MODEL=" + ModelWord(rule.model) + " GROUP=" + groups +
                   " MAX=" + CountText(rule.count);
        case Kind::kReserve:
            return "RESERVE MODEL=" + ModelWord(rule.model) + " GROUP=" + groups +
                   " SEATS=" + CountText(rule.count);
    }
    return "";
}

namespace {

Decision Refused(int rule, std::string reason) {
    return {false, rule, std::move(reason)};
}

// With no map, or for a group absent from it, the count held is 0.
int64_t GroupHeld(const Holdings& holdings, int group) {
    if (holdings.group_held == nullptr) {
        return 0;
    }
    const auto held = holdings.group_held->find(group);
    return held == holdings.group_held->end() ? 0 : held->second;
}

const GroupRules* RulesOfGroup(const ModelRules* folded, int group) {
    if (folded == nullptr) {
        return nullptr;
    }
    const auto found = folded->groups.find(group);
    return found == folded->groups.end() ? nullptr : &found->second;
}

// The earlier of two rules; -1 is none.
int Earlier(int a, int b) {
    // Rule indices follow file order, so the smaller index is the earlier line.
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

// What the DENY and ALLOW lines of `folded` say of an address in `groups`.
struct Admission {
    int deny = -1;        // the first DENY naming one of its groups
    bool admits = false;  // an ALLOW names one of its groups
};

// Only the address's groups that have rules for this model count. It keeps the earliest DENY among
// them and whether any of them is allowed.
Admission Admit(const ModelRules* folded, const std::vector<int>& groups) {
    Admission admission;
    for (int group : groups) {
        if (const GroupRules* rules = RulesOfGroup(folded, group)) {
            admission.deny = Earlier(admission.deny, rules->deny);
            admission.admits = admission.admits || rules->allowed;
        }
    }
    return admission;
}

}  // namespace

// groups_of_ip, when given, must be what GroupsOf gives for `ip`: sorted and unique, for the
// binary_search in step 4. A refusal carries the refusing rule's index and a reason; where nothing
// refuses, a default Decision is returned.
Decision DecideTake(const Policy& policy, uint32_t ip, const std::string& model,
                    const Holdings& holdings, const std::vector<int>* groups_of_ip) {
    std::vector<int> looked_up;
    if (groups_of_ip == nullptr) {
        looked_up = policy.GroupsOf(ip);
        groups_of_ip = &looked_up;
    }
    const std::vector<int>& groups = *groups_of_ip;
    const ModelRules* own = policy.RulesOf(model);
    // 1. A deny wins over every allow: those for every model first, then the model's own.
    const Admission every = Admit(&policy.every_rules, groups);
    const Admission mine = Admit(own, groups);
    // An every-model DENY is chosen over the model's own, even when the model's line comes earlier
    // in the file.
    const int deny = every.deny >= 0 ? every.deny : mine.deny;
    if (deny >= 0) {
        return Refused(deny, "the address is in a group denied this model");
    }
    // 2. Allow lists: for every model and for the model, each must admit the address.
    if (policy.every_rules.first_allow >= 0 && !every.admits) {
        return Refused(policy.every_rules.first_allow,
                       "the address is in no group allowed every model");
    }
    // A model that no line names has no allow list, caps or reservations of its own, so once the
    // every-model rules pass nothing else is checked.
    if (own == nullptr) {
        return {};
    }
    if (own->first_allow >= 0 && !mine.admits) {
        return Refused(own->first_allow, "the address is in no group allowed this model");
    }
    // 3. Caps, the address's first, then its groups': the first line in the file that refuses.
    const int client_cap = own->client_caps.FirstReached(holdings.held);
    if (client_cap >= 0) {
        return Refused(client_cap, "the address holds " + std::to_string(holdings.held) +
                                       " of at most " +
                                       std::to_string(policy.rules[client_cap].count));
    }
    int group_cap = -1;
    int64_t group_cap_held = 0;
    // Among the address's groups, the earliest refusing line wins, and group_cap_held keeps that
    // group's count for the message.
    for (int group : groups) {
        if (const GroupRules* rules = RulesOfGroup(own, group)) {
            const int64_t held = GroupHeld(holdings, group);
            const int reached = rules->caps.FirstReached(held);
            if (reached >= 0 && Earlier(group_cap, reached) == reached) {
                group_cap = reached;
                group_cap_held = held;
            }
        }
    }
    if (group_cap >= 0) {
        return Refused(group_cap, "its group holds " + std::to_string(group_cap_held) +
                                      " of at most " +
                                      std::to_string(policy.rules[group_cap].count));
    }
    // 4. Seats kept for groups the address is not in, and not yet taken by them.
    int64_t kept = 0;
    int keeper = -1;
    // Sums the seats still kept for groups with RESERVE lines that do not hold the address. The
    // keeper reported is the first RESERVE of the first such group in keepers order.
    for (int group : own->keepers) {
        if (std::binary_search(groups.begin(), groups.end(), group)) {
            continue;
        }
        // at cannot fail here, because Fold gave every group in keepers an entry.
        const GroupRules& rules = own->groups.at(group);
        kept += rules.Kept(GroupHeld(holdings, group));
        keeper = keeper < 0 ? rules.keeper : keeper;
    }
    // Refuses a take that would dip into kept seats: with 3 seats kept, 3 free seats refuse and 4
    // admit. With no free seats, or no reservation for another group, this test is skipped.
    if (keeper >= 0 && holdings.free_seats > 0 && holdings.free_seats <= kept) {
        return Refused(keeper, "the " + std::to_string(holdings.free_seats) +
                                   " free seats are kept for other groups");
    }
    return {};
}

}  // namespace qav::policy
