// Seat usage for administrators: what is in use now, from the activity log, and (where the
// build has them) a usage history in a database with reports.
#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "config/lic_para.h"
#include "tools/usage_command_line.h"
#include "tools/usage_commands.h"
#include "tools/usage_help.h"
#include "tools/usage_service.h"
#include "usage/views/now_view.h"

namespace {

int RunNow(const std::vector<std::string>& args) {
    usage::NowSources sources;
    sources.log_path = LogFilePath();
    sources.model_path = ModelFilePath();
    bool json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--log" && has_value) {
            sources.log_path = args[++i];
        } else if (args[i] == "--models" && has_value) {
            sources.model_path = args[++i];
        } else if (args[i] == "--service" && has_value) {
            sources.service_name = ServiceArgument(args[++i]);
        } else {
            return Wrong("now", "unknown argument or a value missing: " + args[i]);
        }
    }
    usage::NowSummary summary;
    const usage::Status status = usage::SummariseNow(sources, summary);
    if (!status.ok()) {
        std::fprintf(stderr, "qavusage now: %s\n", status.message.c_str());
        return ExitCode(status);
    }
    const std::string text = json ? usage::NowJson(summary) : usage::NowTable(summary);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qav::PrintVersionIfAsked(argc, argv, "qavusage")) {
        return 0;
    }
    if (argc < 2) {
        std::fputs(kUsageOverview, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    HideSecrets(argc, argv);
    if (command == "--run-as-service" && args.size() >= 2) {
        return RunAsService(args[0], args[1],
                            std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageOverview, stdout);
        return 0;
    }
    const char* help = CommandHelp(command);
    if (help == nullptr) {
        std::fprintf(stderr, "qavusage: unknown command %s (qavusage --help)\n", command.c_str());
        return kExitUsage;
    }
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(help, stdout);
            return 0;
        }
    }
    if (command == "now") {
        return RunNow(args);
    }
    if (command == "collect") {
        return RunCollectCommand(args);
    }
    return command == "report" ? RunReportCommand(args) : RunServeCommand(args);
}
