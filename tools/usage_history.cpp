// qavusage collect and report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "config/lic_para.h"
#include "platform/console.h"
#include "platform/host.h"
#include "tools/usage_command_line.h"
#include "tools/usage_commands.h"
#include "usage/clock.h"
#include "usage/history/collector.h"
#include "usage/history/history.h"
#include "usage/history/targets.h"
#include "usage/service_state.h"
#include "usage/views/report.h"
#include "usage/views/report_html.h"
#include "usage/views/report_text.h"
#include "usage/views/terminal_text.h"

namespace {

// The SQLite path or PostgreSQL address used unless --db says otherwise. It is QAV_USAGE_DB when
// that is set and not empty, and otherwise qavlin-usage.db, relative to the working folder.
std::string DefaultTarget() {
    const char* set = std::getenv("QAV_USAGE_DB");
    return set != nullptr && *set != '\0' ? set : "qavlin-usage.db";
}

// Matches the --step word exactly, case included. With no match, `step` is left as it was and
// false lets the caller name the value.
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
    // mktime carries an overflowing day of the month into the next month or year. tm_isdst = -1
    // lets it decide whether summer time applies that day, so the result is a true local midnight.
    // Seconds become milliseconds, the history's unit.
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local)) * 1000;
}

}  // namespace

// argv[0], the program, is skipped. HidePasswordInPlace only changes PostgreSQL addresses, and it
// overwrites their password in the argument's own buffer without changing its length.
void HideSecrets(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        usage::HidePasswordInPlace(argv[i]);
    }
}

// Defaults are filled first so that each option only overrides one. A later repeat of an option
// wins.
int RunCollectCommand(const std::vector<std::string>& args) {
    usage::CollectorOptions options;
    options.log_path = LogFilePath();
    options.target = DefaultTarget();
    options.server = platform::ComputerName();
    options.service = usage::kServiceName;
    for (size_t i = 0; i < args.size(); ++i) {
        // A value option given as the last argument fails has_value and falls through to the final
        // branch as a missing value.
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--once") {
            options.once = true;
        } else if (args[i] == "--resolve") {
            options.resolve = true;
        } else if (args[i] == "--log" && has_value) {
            options.log_path = args[++i];
        } else if (args[i] == "--db" && has_value) {
            options.target = args[++i];
        } else if (args[i] == "--server" && has_value) {
            options.server = args[++i];
            if (options.server.empty()) {
                return Wrong("collect", "--server wants a label that is not empty");
            }
        } else if (args[i] == "--service" && has_value) {
            options.service = ServiceArgument(args[++i]);
        } else if (args[i] == "--poll" && has_value) {
            const std::string& value = args[++i];
            long ms = 0;
            // A value ParseWhole refuses for 10..3600000 ends the command before anything is
            // opened.
            if (!ParseWhole(value, 10, 3600000, ms)) {
                return Wrong("collect",
                             "--poll wants milliseconds from 10 to 3600000, not " + value);
            }
            options.poll_ms = static_cast<int>(ms);
        } else {
            return Wrong("collect", "unknown argument or a value missing: " + args[i]);
        }
    }
    // These run after the loop so that --log and --server are counted wherever they appear. An
    // empty computer name is caught here, not in the loop.
    if (options.log_path.empty()) {
        return Wrong("collect",
                     "no activity log: QAV_LIN_LOGFILE is not set and --log is not given");
    }
    if (options.server.empty()) {
        return Wrong("collect", "the computer's name cannot be had: give --server LABEL");
    }
    std::error_code error;
    // Only a SQLite path is looked at on disk. The error_code overload keeps the check from
    // throwing.
    if (!usage::IsPostgresTarget(options.target) &&
        std::filesystem::is_directory(options.target, error)) {
        // Waiting would not help: a folder does not become a file.
        std::fprintf(stderr, "qavusage collect: %s is a folder, not a SQLite usage history\n",
                     options.target.c_str());
        return kExitInput;
    }
    // The collector gets the stop test and a `say` that prefixes its lines with collect. Signals
    // are hooked only after every option is settled.
    usage::UseRealTime(options);
    options.stop = StopAsked;
    options.say = [](const std::string& text) { Say("collect", text); };
    StopOnSignals();
    return ExitCode(usage::RunCollector(options));  // the collector has said why it stopped
}

namespace {

// What `qavusage report` was asked for.
struct ReportRequest {
    std::string target = DefaultTarget();
    std::string format = "table";  // table, csv, clients-csv or html
    std::string output;            // standard output when empty
    usage::ReportOptions options;
    // from_text and to_text stay empty unless the user typed the option, so the range message can
    // tell a typed day from a default.
    std::string from_text;  // as given; "" for the default
    std::string to_text;
};

// A day as YYYY-MM-DD that the calendar has; otherwise what is wrong with it.
std::string ParseDay(const std::string& name, const std::string& value, int64_t& ms) {
    bool form = value.size() == 10;
    for (size_t i = 0; form && i < value.size(); ++i) {
        form = (i == 4 || i == 7) ? value[i] == '-' : (value[i] >= '0' && value[i] <= '9');
    }
    if (!form) {
        return name + " wants a date as YYYY-MM-DD, not " + value;
    }
    ms = usage::LocalDateToMs(value);
    return ms < 0 ? name + " " + value + ": the calendar has no such day" : "";
}

// One "--name value" pair of the command line; "" when it is taken, else what is wrong.
std::string TakeReportArgument(const std::string& name, const std::string& value,
                               ReportRequest& request) {
    usage::ReportOptions& options = request.options;
    if (name == "--db") {
        request.target = value;
    } else if (name == "--from" || name == "--to") {
        int64_t ms = 0;
        const std::string wrong = ParseDay(name, value, ms);
        if (!wrong.empty()) {
            return wrong;
        }
        // --to is moved to the midnight after its day so the range stays half-open. --from D --to
        // D then covers exactly the day D, 23 or 25 hours long where the clocks change.
        if (name == "--from") {
            options.from_ms = ms;
            request.from_text = value;
        } else {
            options.to_ms = usage::NextLocalMidnight(ms);  // --to is the last day
            request.to_text = value;
        }
    } else if (name == "--step") {
        if (!ParseStep(value, options.step)) {
            return "--step is hour, day, week or month, not " + value;
        }
    } else if (name == "--server") {
        options.server = value;
    } else if (name == "--format") {
        // ReportText relies on this check: only these four names ever reach it.
        if (value != "table" && value != "csv" && value != "clients-csv" && value != "html") {
            return "--format is table, csv, clients-csv or html, not " + value;
        }
        request.format = value;
    } else if (name == "--output") {
        request.output = value;
    } else {
        return "unknown argument " + name;
    }
    return "";
}

// The last 30 days, to the end of today, unless the command line says otherwise.
std::string ParseReportArguments(const std::vector<std::string>& args, ReportRequest& request) {
    // Defaults come before the loop so that an end given alone meets the other default. The range
    // runs from today's midnight less 29 days to the midnight after today, which is 30 whole days.
    request.options.from_ms = LocalMidnight(-29);
    request.options.to_ms = LocalMidnight(1);
    // Every report option takes a value, so arguments are read in pairs. An odd last one is
    // reported as a missing value.
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            return "unknown argument or a value missing: " + args[i];
        }
        const std::string wrong = TakeReportArgument(args[i], args[i + 1], request);
        if (!wrong.empty()) {
            return wrong;
        }
    }
    // The range is accepted only when its end is strictly later than its start.
    if (request.options.to_ms > request.options.from_ms) {
        return "";
    }
    // Name what was given: a default the user never typed is no help in a message.
    if (request.to_text.empty()) {
        return "--from " + request.from_text +
               " is after today, the range's last day unless --to says otherwise";
    }
    // Here only --to was typed, so the default first day is spelled out with PeriodLabel.
    if (request.from_text.empty()) {
        return "--to " + request.to_text + " is before " +
               usage::PeriodLabel(request.options.from_ms, usage::ReportStep::kDay) +
               ", the range's first day (29 days ago) unless --from says otherwise";
    }
    return "--to " + request.to_text + " is before --from " + request.from_text;
}

// A --server that no run has is a mistake worth a list of those that exist.
usage::Status CheckServer(usage::Database& db, const std::string& server) {
    std::vector<std::string> labels;
    const usage::Status status =
        db.Run("SELECT DISTINCT server FROM qav_runs ORDER BY server", {},
               [&labels](const usage::SqlRow& row) { labels.push_back(row.Text(0)); });
    // A failed query, or a label equal to `server`, returns the query's status unchanged. A
    // database error is thus not mistaken for an unknown label.
    if (!status.ok() || std::find(labels.begin(), labels.end(), server) != labels.end()) {
        return status;
    }
    std::string known;
    for (const std::string& label : labels) {
        known += (known.empty() ? "" : ", ") + label;
    }
    return usage::Failure(
        usage::Code::kFailed,
        "no server is labelled " + server + " in the history; " +
            (labels.empty() ? std::string("it holds no server yet") : "the labels are: " + known));
}

usage::Status BuildReport(const std::string& target, const usage::ReportOptions& options,
                          usage::Report& report) {
    std::error_code error;
    // For a SQLite path, a missing file or a folder is named before any open is tried. The
    // error_code overloads never throw, and exists answers false when the path cannot be examined.
    if (!usage::IsPostgresTarget(target) && !usage::IsPlainlyNoPath(target)) {
        if (!std::filesystem::exists(target, error)) {
            return usage::Failure(usage::Code::kFailed,
                                  target +
                                      ": no such file (a usage history is made by qavusage "
                                      "collect --db " +
                                      target + ")");
        }
        if (std::filesystem::is_directory(target, error)) {
            return usage::Failure(usage::Code::kFailed,
                                  target + " is a folder, not a SQLite usage history");
        }
    }
    usage::Status status;
    // The history is first opened read-only and prepared with false. Only a kOlderHistory answer
    // reopens it for writing and prepares it with true, and the new handle replaces the first.
    std::unique_ptr<usage::Database> db = usage::OpenDatabase(target, true, status);
    if (db) {
        status = usage::PrepareHistory(*db, false);
    }
    if (status.code == usage::Code::kOlderHistory) {
        // A history from before this version is brought up to date in place, once.
        db = usage::OpenDatabase(target, false, status);
        if (db) {
            status = usage::PrepareHistory(*db, true);
        }
    }
    // Failures after a successful open are given the target's SafeTarget form, which keeps a
    // PostgreSQL password out of the message. A failed open keeps its own status.
    if (db && !status.ok()) {
        status = usage::Within(usage::SafeTarget(target), status);
    }
    // A mistyped --server is caught before the build, so it gets the list of known labels instead
    // of an empty report.
    if (status.ok() && !options.server.empty()) {
        status = CheckServer(*db, options.server);
    }
    if (status.ok()) {
        status = usage::BuildReport(*db, options, report);
    }
    return status;
}

std::string ReportText(const usage::Report& report, const std::string& format) {
    return format == "html"          ? usage::ReportHtml(report)
           : format == "csv"         ? usage::ReportCsv(report)
           : format == "clients-csv" ? usage::ClientsCsv(report)
                                     : usage::ReportTable(report);
}

// False when the file cannot be written. CSV keeps the bytes of the names for a file or a
// pipe, as its rules say; on a terminal its control bytes are escaped, as the table's are, so
// that a model's name cannot send the terminal a command.
bool WriteOut(const std::string& text, const std::string& output) {
    if (output.empty()) {
        const std::string shown =
            platform::StandardOutputIsTerminal() ? usage::LinesForTerminal(text) : text;
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        return true;
    }
    // trunc replaces an older file, and binary keeps the bytes as they are. The stream is tested
    // after close, so a failed open, write or flush all give false.
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    return static_cast<bool>(file);
}

}  // namespace

int RunReportCommand(const std::vector<std::string>& args) {
    ReportRequest request;
    const std::string wrong = ParseReportArguments(args, request);
    if (!wrong.empty()) {
        return Wrong("report", wrong);
    }
    request.options.now_ms = usage::WallClockMs();
    usage::Report report;
    const usage::Status status = BuildReport(request.target, request.options, report);
    // A build failure exits with ExitCode of its status, a write failure with kExitInput, and
    // success with 0.
    if (!status.ok()) {
        std::fprintf(stderr, "qavusage report: %s\n", status.message.c_str());
        return ExitCode(status);
    }
    if (!WriteOut(ReportText(report, request.format), request.output)) {
        std::fprintf(stderr, "qavusage report: cannot write %s\n", request.output.c_str());
        return kExitInput;
    }
    return 0;
}
