// Seat usage for administrators: what is in use now, from the activity log, and (where the
// build has them) a usage history in a database with reports.
#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "config/lic_para.h"
#include "pool/pool_reader.h"
#include "tools/usage_command_line.h"
#include "tools/usage_commands.h"
#include "tools/usage_help.h"
#include "tools/usage_service.h"
#include "usage/views/now_view.h"
#include "usage/views/pool_view.h"

namespace {

// The pool's figures after the server's own, from the pool QAV_LIN_POOL names. 0 when they
// were read; otherwise says why, and the exit code for it.
int ShowPool(bool json, std::string& text) {
    pool::PoolSetting setting;
    std::string why;
    // A pool that is not named or cannot be used is a problem of input, not of the command line,
    // so it ends with kExitInput (2) rather than kExitUsage.
    if (!MachinePool(setting, why)) {
        std::fprintf(stderr, "qavusage now: %s\n", why.c_str());
        return kExitInput;
    }
    pool::PoolReader reader(setting, pool::Timing{});
    pool::PoolFigures figures;
    const pool::PoolRead read = reader.Read(figures);
    // Only kRead counts as read: kUnreachable gets its own message, and every other result is
    // reported as an answer that is not the pool's figures; both end with kExitInput.
    if (read != pool::PoolRead::kRead) {
        std::fprintf(stderr, "qavusage now: the seat pool %s %s\n", setting.name.c_str(),
                     read == pool::PoolRead::kUnreachable
                         ? "cannot be reached: no etcd member answered in time"
                         : "gave an answer that is not the pool's figures");
        return kExitInput;
    }
    // `text` is written only here, so after either failure above the caller gets it back
    // unchanged, which is empty when RunNow calls.
    text = json ? usage::PoolJson(setting.name, figures) : usage::PoolTable(setting.name, figures);
    return 0;
}

int RunNow(const std::vector<std::string>& args) {
    // Each source starts from the machine settings and is replaced by its option below; `pooled`
    // follows whether a pool is named at all, not whether --pool was given.
    usage::NowSources sources;
    sources.log_path = LogFilePath();
    sources.model_path = ModelFilePath();
    sources.pooled = !PoolSettingText().empty();
    bool json = false;
    bool with_pool = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // A value option given as the last argument has no value and falls through to Wrong, so
        // `now --log` exits with kExitUsage instead of reading past the end.
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--pool") {
            with_pool = true;
        } else if (args[i] == "--log" && has_value) {
            // Repeated options are accepted, and the last one given wins.
            sources.log_path = args[++i];
        } else if (args[i] == "--models" && has_value) {
            sources.model_path = args[++i];
        } else if (args[i] == "--service" && has_value) {
            // `--service none` becomes an empty name through ServiceArgument.
            sources.service_name = ServiceArgument(args[++i]);
        } else {
            return Wrong("now", "unknown argument or a value missing: " + args[i]);
        }
    }
    usage::NowSummary summary;
    const usage::Status status = usage::SummariseNow(sources, summary);
    // When the summary fails, nothing is written to standard output and the pool is never read.
    if (!status.ok()) {
        std::fprintf(stderr, "qavusage now: %s\n", status.message.c_str());
        return ExitCode(status);
    }
    std::string text = json ? usage::NowJson(summary) : usage::NowTable(summary);
    // A pool failure does not stop the output: the server's figures are still written, and only
    // the exit code becomes kExitInput.
    int result = 0;
    if (with_pool) {
        std::string pool_text;
        result = ShowPool(json, pool_text);
        if (json) {
            text = usage::WithPoolJson(text, pool_text);
        } else {
            text += pool_text;
        }
    }
    // The text is written as one block whose size is the string's length.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (qav::PrintVersionIfAsked(argc, argv, "qavusage")) {
        return 0;
    }
    // With no command, the overview goes to standard error with kExitUsage; when asked for with
    // --help it goes to standard output with 0.
    if (argc < 2) {
        std::fputs(kUsageOverview, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // The strings above are copies, so HideSecrets may overwrite argv from here on without
    // changing what the commands receive; called earlier, the copies would take the overwritten
    // text.
    HideSecrets(argc, argv);
    // The service form is `--run-as-service NAME COMMAND ARGS...`, with args[0] as the service
    // name and args[1] as the command; with fewer than two arguments it is not taken here and ends
    // below as an unknown command.
    if (command == "--run-as-service" && args.size() >= 2) {
        return RunAsService(args[0], args[1],
                            std::vector<std::string>(args.begin() + 2, args.end()));
    }
    // `help` must be taken here, because CommandHelp knows only the four commands.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageOverview, stdout);
        return 0;
    }
    const char* help = CommandHelp(command);
    if (help == nullptr) {
        std::fprintf(stderr, "qavusage: unknown command %s (qavusage --help)\n", command.c_str());
        return kExitUsage;
    }
    // --help or -h anywhere after the command wins over every other argument, even where it would
    // be an option's value: `now --log --help` prints the help.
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
    // Any command CommandHelp knows, other than now, collect and report, reaches serve here.
    return command == "report" ? RunReportCommand(args) : RunServeCommand(args);
}
