// qavpolicy: shows an administrator what a seat policy file says, and what it would do.
//   qavpolicy check FILE [MODELFILE]   each group and rule as understood, or the first error;
//                                      and the rules naming models the model file lacks
//   qavpolicy explain FILE ADDRESS MODEL [held=N] [free=N] [GROUP=N ...]
//   qavpolicy apply                    checks the policy file QAV_LIN_POLICY names and, when
//                                      it can be used, has a running server put it in force
// Exit status: 0 done, 1 a wrong command line, 2 a file that cannot be used (or, for apply,
// a variable that cannot be read or written).
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "common/version.h"
#include "config/lic_para.h"
#include "config/machine_env.h"
#include "config/seat_policy.h"
#include "platform/file.h"
#include "platform/machine_env.h"
#include "store/model_file.h"

namespace {

namespace policy = qav::policy;

const char kUsage[] =
    "usage: qavpolicy check FILE [MODELFILE]\n"
    "       qavpolicy explain FILE ADDRESS MODEL [held=N] [free=N] [GROUP=N ...]\n"
    "       qavpolicy apply\n"
    "check prints each group and rule of a seat policy file as it was understood, or the\n"
    "first error with its line, and names the rules whose model the model file (MODELFILE,\n"
    "or the one QAV_LIN_LICENSE names) does not hold, which apply to nothing. explain says what a "
    "take of MODEL by ADDRESS would get and\n"
    "which rule decides: held= is the seats of MODEL the address holds (default 0), free=\n"
    "the model's free seats (default: enough for any reservation), GROUP= the seats of\n"
    "MODEL a group holds (default 0). MODEL is read as the server reads a request's name: as\n"
    "sent, so only an upper-case name can be a model it holds. apply checks the policy file\n"
    "QAV_LIN_POLICY names and, when it can be used, records it as applied: a running server\n"
    "puts a changed policy file in force only once it is applied, and only as applied.\n";

// One line to `to`: what came from a file or the command line may hold control bytes (C1
// among them), which are written as \xHH so that they cannot drive the administrator's
// terminal, as every tool writes them.
void Line(std::FILE* to, const std::string& text) {
    std::string out = qav::ForTerminal(text);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), to);
}

int Wrong(const std::string& what) {
    Line(stderr, "qavpolicy: " + what);
    std::fputs(kUsage, stderr);
    return 1;
}

bool Read(const std::string& path, policy::Policy& read) {
    policy::ParseError error;
    if (policy::ReadPolicyFile(path, read, error)) {
        return true;
    }
    Line(stderr, "qavpolicy: " + path + ": " +
                     (error.line > 0 ? "line " + std::to_string(error.line) + ": " : "") +
                     error.what);
    return false;
}

// The models of the model file at `path`; false when it cannot be read.
bool ReadModels(const std::string& path, std::unordered_set<std::string>& models) {
    CReadLicense store;
    if (ReadModelFile(path, store) != platform::FileResult::kRead) {
        return false;
    }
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
        Line(stderr, "qavpolicy: the model file " + model_file + " cannot be read");
        if (named) {
            return 2;
        }
        model_file.clear();  // the variable's: the policy is checked without it
    }
    Line(stdout, path + ": " + std::to_string(read.groups.size()) + " groups, " +
                     std::to_string(read.rules.size()) + " rules");
    for (const policy::Group& group : read.groups) {
        std::string networks;
        for (const policy::Network& network : group.networks) {
            networks += " " + policy::NetworkText(network);
        }
        Line(stdout, "GROUP " + group.name + networks);
    }
    for (const policy::Rule& rule : read.rules) {
        Line(stdout, "line " + std::to_string(rule.line) + ": " + policy::RuleText(read, rule));
    }
    for (const std::string& nobody : policy::ReservationsForNobody(read)) {
        Line(stdout, nobody);
    }
    const std::string unknown = policy::RulesOfUnknownModels(
        read, [&models](const std::string& model) { return models.count(model) > 0; });
    if (!model_file.empty() && !unknown.empty()) {
        Line(stdout,
             "models " + model_file + " does not hold, whose rules apply to nothing: " + unknown);
    }
    return 0;
}

// Why the server would refuse a request for `model` before asking the policy, as it reads a
// request's name: as sent, compared byte for byte with the model file's names, which it keeps
// in upper case; "" when it may hold the model. The model file is the one QAV_LIN_LICENSE
// names, where it can be read; without it only the case is known.
std::string NameTheServerDoesNotHold(const std::string& model) {
    if (model != qav::ToUpperAscii(model)) {
        return "the server holds no model named " + model +
               " (it keeps every model name in upper case and reads a request's name as sent)";
    }
    const std::string model_file = ModelFilePath();
    std::unordered_set<std::string> models;
    if (!model_file.empty() && ReadModels(model_file, models) && models.count(model) == 0) {
        return "the model file " + model_file + " does not hold " + model;
    }
    return "";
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
    const std::string take = "a take of " + model + " by " + args[1] + ": ";
    const std::string unheld = NameTheServerDoesNotHold(model);
    if (!unheld.empty()) {
        Line(stdout, take + "refused: " + unheld + "; the policy is not asked");
        return 0;
    }
    const policy::Decision decision = policy::DecideTake(read, ip, model, holdings);
    if (decision.allowed) {
        Line(stdout, take + "allowed by the policy; the server gives a seat if one is free");
    } else {
        const policy::Rule& rule = read.rules[static_cast<size_t>(decision.rule)];
        Line(stdout, take + "refused by line " + std::to_string(rule.line) + " (" +
                         policy::RuleText(read, rule) + "): " + decision.reason);
    }
    return 0;
}

// The version of the policy file the server reads, checked and recorded as applied: a running
// server takes a changed file only when its text is the one recorded here, so a version still
// being written, or changed after it was checked, never comes into force.
int Apply() {
    std::string trouble;
    const std::string path = PolicyFilePath(&trouble);
    if (!trouble.empty()) {
        Line(stderr, "qavpolicy: the machine variable table " + platform::MachineEnvTableName() +
                         " cannot be read (" + trouble + ")");
        return 2;
    }
    if (path.empty()) {
        Line(stderr, std::string("qavpolicy: ") + kPolicyFileVar +
                         " is not set: the server reads no seat policy");
        return 2;
    }
    std::string text;
    const platform::FileResult read =
        platform::ReadWholeFile(path, policy::kLongestPolicyFile, text);
    policy::Policy checked;
    policy::ParseError error;
    if (!policy::PolicyFromFile(path, read, text, checked, error)) {
        Line(stderr, "qavpolicy: " + path + ": " +
                         (error.line > 0 ? "line " + std::to_string(error.line) + ": " : "") +
                         error.what + "; not applied");
        return 2;
    }
    if (SetMachineEnvVar(kPolicyAppliedVar, policy::VersionStamp(text)) != 0) {
        Line(stderr, std::string("qavpolicy: cannot record the version applied in ") +
                         kPolicyAppliedVar + " (no right to change machine settings?)");
        return 2;
    }
    Line(stdout, path + ": " + std::to_string(checked.groups.size()) + " groups, " +
                     std::to_string(checked.rules.size()) +
                     " rules, applied: a running server puts this version in force within a "
                     "second (its event says so), as long as the file holds it");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qav::PrintVersionIfAsked(argc, argv, "qavpolicy")) {
        return 0;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "check") {
        return Check(args[1], args.size() == 3 ? args[2] : "");
    }
    if (args.size() == 1 && args[0] == "apply") {
        return Apply();
    }
    if (args.size() >= 4 && args[0] == "explain") {
        return Explain(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return Wrong(args.empty() ? "a command is missing" : "unknown command or arguments");
}
