// qavpolicy: shows an administrator what a seat policy file says, and what it would do.
//   qavpolicy check FILE [MODELFILE]   each group and rule as understood, or the first error;
//                                      and the rules naming models the model file lacks
//   qavpolicy explain FILE ADDRESS MODEL [held=N] [free=N] [GROUP=N ...]
// Exit status: 0 done, 1 a wrong command line, 2 a file that cannot be used.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/scoped_file.h"
#include "common/text.h"
#include "config/lic_para.h"
#include "config/seat_policy.h"
#include "platform/file.h"
#include "store/read_license.h"

namespace {

namespace policy = qav::policy;

const char kUsage[] =
    "usage: qavpolicy check FILE [MODELFILE]\n"
    "       qavpolicy explain FILE ADDRESS MODEL [held=N] [free=N] [GROUP=N ...]\n"
    "check prints each group and rule of a seat policy file as it was understood, or the\n"
    "first error with its line, and names the rules whose model the model file (MODELFILE,\n"
    "or the one QAV_LIN_LICENSE names) does not hold, which apply to nothing. explain says what a "
    "take of MODEL by ADDRESS would get and\n"
    "which rule decides: held= is the seats of MODEL the address holds (default 0), free=\n"
    "the model's free seats (default: enough for any reservation), GROUP= the seats of\n"
    "MODEL a group holds (default 0).\n";

int Wrong(const std::string& what) {
    std::fprintf(stderr, "qavpolicy: %s\n%s", what.c_str(), kUsage);
    return 1;
}

bool Read(const std::string& path, policy::Policy& read) {
    policy::ParseError error;
    if (policy::ReadPolicyFile(path, read, error)) {
        return true;
    }
    std::fprintf(stderr, "qavpolicy: %s: %s%s\n", path.c_str(),
                 error.line > 0 ? ("line " + std::to_string(error.line) + ": ").c_str() : "",
                 error.what.c_str());
    return false;
}

// The models of the model file at `path`; false when it cannot be read.
bool ReadModels(const std::string& path, std::unordered_set<std::string>& models) {
    platform::ReadableFile opened;
    if (opened.Open(path) != platform::FileResult::kRead) {
        return false;
    }
    const qav::ScopedFile file = opened.ToStream();
    if (!file) {
        return false;
    }
    CReadLicense store;
    store.ReadModels(file.get());
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        models.insert(name);
    }
    return true;
}

int Check(const std::string& path, std::string model_file) {
    policy::Policy read;
    if (!Read(path, read)) {
        return 2;
    }
    const bool named = !model_file.empty();
    model_file = named ? model_file : ModelFilePath();
    std::unordered_set<std::string> models;
    if (!model_file.empty() && !ReadModels(model_file, models)) {
        std::fprintf(stderr, "qavpolicy: the model file %s cannot be read\n", model_file.c_str());
        if (named) {
            return 2;
        }
        model_file.clear();  // the variable's: the policy is checked without it
    }
    std::printf("%s: %zu groups, %zu rules\n", path.c_str(), read.groups.size(), read.rules.size());
    for (const policy::Group& group : read.groups) {
        std::string networks;
        for (const policy::Network& network : group.networks) {
            networks += " " + policy::NetworkText(network);
        }
        std::printf("GROUP %s%s\n", group.name.c_str(), networks.c_str());
    }
    for (const policy::Rule& rule : read.rules) {
        std::printf("line %d: %s\n", rule.line, policy::RuleText(read, rule).c_str());
    }
    const std::string unknown = policy::RulesOfUnknownModels(
        read, [&models](const std::string& model) { return models.count(model) > 0; });
    if (!model_file.empty() && !unknown.empty()) {
        std::printf("models %s does not hold, whose rules apply to nothing: %s\n",
                    model_file.c_str(), unknown.c_str());
    }
    return 0;
}

// Seats held and free, as explain is asked about them.
constexpr int64_t kMostSeats = 999999999;

int Explain(const std::vector<std::string>& args) {
    policy::Policy read;
    if (!Read(args[0], read)) {
        return 2;
    }
    uint32_t ip = 0;
    if (!policy::ParseAddress(args[1], ip)) {
        return Wrong(args[1] + " is not an IPv4 address");
    }
    const std::string& model = args[2];
    policy::Holdings holdings;
    std::unordered_map<int, int64_t> group_held;
    holdings.group_held = &group_held;
    holdings.free_seats = 1000000000;
    for (size_t i = 3; i < args.size(); ++i) {
        const size_t equals = args[i].find('=');
        int64_t value = 0;
        if (equals == std::string::npos ||
            !qav::ParseCount(args[i].substr(equals + 1), kMostSeats, value)) {
            return Wrong(args[i] + " is not NAME=NUMBER");
        }
        const std::string name = args[i].substr(0, equals);
        if (name == "held") {
            holdings.held = value;
        } else if (name == "free") {
            holdings.free_seats = value;
        } else if (read.GroupIndex(name) >= 0) {
            group_held[read.GroupIndex(name)] = value;
        } else {
            return Wrong("no group " + name + " in " + args[0] + " (held=, free= or a group)");
        }
    }
    const policy::Decision decision = policy::DecideTake(read, ip, model, holdings);
    std::printf("a take of %s by %s: ", model.c_str(), args[1].c_str());
    if (decision.allowed) {
        std::printf("allowed by the policy; the server gives a seat if one is free\n");
    } else {
        const policy::Rule& rule = read.rules[static_cast<size_t>(decision.rule)];
        std::printf("refused by line %d (%s): %s\n", rule.line,
                    policy::RuleText(read, rule).c_str(), decision.reason.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "check") {
        return Check(args[1], args.size() == 3 ? args[2] : "");
    }
    if (args.size() >= 4 && args[0] == "explain") {
        return Explain(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return Wrong(args.empty() ? "a command is missing" : "unknown command or arguments");
}
