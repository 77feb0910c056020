// Seat usage for administrators: what is in use now, from the activity log, and (where the
// build has them) a usage history in a database with reports.
#include <cstdio>
#include <string>
#include <vector>

#include "config/lic_para.h"
#include "tools/usage_commands.h"
#include "usage/views/now_view.h"

namespace {

const char kUsage[] =
    "usage: qavusage now [--log PATH] [--models PATH] [--service NAME|none] [--json]\n"
    "       qavusage collect [--log PATH] [--db FILE|postgresql://...] [--server LABEL]\n"
    "                        [--service NAME|none] [--poll MS] [--resolve] [--once]\n"
    "       qavusage report [--db FILE|postgresql://...] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "                       [--step hour|day|week|month] [--server LABEL]\n"
    "                       [--format table|csv|clients-csv|html] [--output FILE]\n"
    "       qavusage serve [--listen [ADDRESS]:PORT] [--allow NETWORK,...] [--log PATH]\n"
    "                      [--models PATH] [--service NAME|none] [--per-address] [--poll MS]\n"
    "                      [--max-connections N] [--per-client N] [--timeout SECONDS]\n"
    "The log and the model file default to the machine variables QAV_LIN_LOGFILE and\n"
    "QAV_LIN_LICENSE, the database to QAV_USAGE_DB or qavlin-usage.db. --service names the\n"
    "service whose stops end the server's runs (default QavlinServer; none when no service\n"
    "on this machine writes the log). --poll is how often the log is read (default 250 ms),\n"
    "--resolve stores each new client address's host name.\n"
    "serve answers /metrics (Prometheus), /api/now, /healthz and a live page on /, on\n"
    "127.0.0.1:9737 unless --listen says otherwise; --allow names who may connect.\n";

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
            std::fprintf(stderr, "qavusage now: unknown argument %s\n%s", args[i].c_str(), kUsage);
            return kExitUsage;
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
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    HideSecrets(argc, argv);
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (command == "now") {
        return RunNow(args);
    }
    if (command == "collect") {
        return RunCollectCommand(args);
    }
    if (command == "report") {
        return RunReportCommand(args);
    }
    if (command == "serve") {
        return RunServeCommand(args);
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fprintf(stderr, "qavusage: unknown command %s\n%s", command.c_str(), kUsage);
    return kExitUsage;
}
