// qavusage collect and report.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "config/lic_para.h"
#include "platform/host.h"
#include "tools/usage_commands.h"
#include "usage/clock.h"
#include "usage/history/collector.h"
#include "usage/history/history.h"
#include "usage/history/targets.h"
#include "usage/views/report.h"
#include "usage/views/report_html.h"
#include "usage/views/report_text.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void AskToStop(int) {
    g_stop = 1;
}

std::string DefaultTarget() {
    const char* set = std::getenv("QAV_USAGE_DB");
    return set != nullptr && *set != '\0' ? set : "qavlin-usage.db";
}

void Say(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s qavusage collect: %s\n", stamp, text.c_str());
    std::fflush(stderr);
}

int Wrong(const char* command, const std::string& what) {
    std::fprintf(stderr, "qavusage %s: %s (qavusage --help)\n", command, what.c_str());
    return kExitUsage;
}

bool ParseStep(const std::string& text, usage::ReportStep& step) {
    const struct {
        const char* name;
        usage::ReportStep step;
    } steps[] = {{"hour", usage::ReportStep::kHour},
                 {"day", usage::ReportStep::kDay},
                 {"week", usage::ReportStep::kWeek},
                 {"month", usage::ReportStep::kMonth}};
    for (const auto& entry : steps) {
        if (text == entry.name) {
            step = entry.step;
            return true;
        }
    }
    return false;
}

// Today's local midnight plus `days`.
int64_t LocalMidnight(int days) {
    const std::time_t now = std::time(nullptr);
    std::tm local = *std::localtime(&now);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local)) * 1000;
}

}  // namespace

void HideSecrets(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        usage::HidePasswordInPlace(argv[i]);
    }
}

int RunCollectCommand(const std::vector<std::string>& args) {
    usage::CollectorOptions options;
    options.log_path = LogFilePath();
    options.target = DefaultTarget();
    options.server = platform::ComputerName();
    for (size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--once") {
            options.once = true;
        } else if (args[i] == "--log" && has_value) {
            options.log_path = args[++i];
        } else if (args[i] == "--db" && has_value) {
            options.target = args[++i];
        } else if (args[i] == "--server" && has_value) {
            options.server = args[++i];
        } else if (args[i] == "--poll" && has_value) {
            options.poll_ms = std::atoi(args[++i].c_str());
        } else {
            return Wrong("collect", "unknown argument " + args[i]);
        }
    }
    if (options.log_path.empty()) {
        return Wrong("collect",
                     "no activity log: QAV_LIN_LOGFILE is not set and --log is not given");
    }
    if (options.server.empty() || options.poll_ms < 10) {
        return Wrong("collect", "the server label must not be empty and --poll at least 10 ms");
    }
    usage::UseRealTime(options);
    options.stop = [] { return g_stop != 0; };
    options.say = Say;
    std::signal(SIGINT, AskToStop);
    std::signal(SIGTERM, AskToStop);
    Say("following " + options.log_path + " into " + usage::SafeTarget(options.target) +
        " as server " + options.server);
    return ExitCode(usage::RunCollector(options));  // the collector has said why it stopped
}

int RunReportCommand(const std::vector<std::string>& args) {
    std::string target = DefaultTarget();
    std::string format = "table";
    std::string output;
    usage::ReportOptions options;
    options.from_ms = LocalMidnight(-29);
    options.to_ms = LocalMidnight(1);
    for (size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) {
            return Wrong("report", "unknown argument or a value missing: " + args[i]);
        }
        const std::string& name = args[i];
        const std::string& value = args[++i];
        if (name == "--db") {
            target = value;
        } else if (name == "--from" || name == "--to") {
            const int64_t ms = usage::LocalDateToMs(value);
            if (ms < 0) {
                return Wrong("report", name + " wants a date as YYYY-MM-DD, not " + value);
            }
            if (name == "--from") {
                options.from_ms = ms;
            } else {
                options.to_ms = usage::NextLocalMidnight(ms);  // --to is the last day
            }
        } else if (name == "--step") {
            if (!ParseStep(value, options.step)) {
                return Wrong("report", "--step is hour, day, week or month, not " + value);
            }
        } else if (name == "--server") {
            options.server = value;
        } else if (name == "--format") {
            if (value != "table" && value != "csv" && value != "clients-csv" && value != "html") {
                return Wrong("report", "--format is table, csv, clients-csv or html, not " + value);
            }
            format = value;
        } else if (name == "--output") {
            output = value;
        } else {
            return Wrong("report", "unknown argument " + name);
        }
    }
    if (options.to_ms <= options.from_ms) {
        return Wrong("report", "--to must not be before --from");
    }
    options.now_ms = usage::WallClockMs();
    usage::Status status;
    std::unique_ptr<usage::Database> db = usage::OpenDatabase(target, true, status);
    if (db) {
        status = usage::Within(usage::SafeTarget(target), usage::PrepareHistory(*db, false));
    }
    usage::Report report;
    if (status.ok()) {
        status = usage::BuildReport(*db, options, report);
    }
    if (!status.ok()) {
        std::fprintf(stderr, "qavusage report: %s\n", status.message.c_str());
        return ExitCode(status);
    }
    const std::string text = format == "html"          ? usage::ReportHtml(report)
                             : format == "csv"         ? usage::ReportCsv(report)
                             : format == "clients-csv" ? usage::ClientsCsv(report)
                                                       : usage::ReportTable(report);
    if (output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "qavusage report: cannot write %s\n", output.c_str());
        return kExitInput;
    }
    return 0;
}
