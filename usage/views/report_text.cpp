/*
 * Writes a report as fixed-width text for a terminal and as two CSV exports. ReportTable lists
 * each model's periods and an "all" row under one shared column format. It adds the runs and gaps
 * from RunsText, then the client addresses, the counts of unknown or commandless requests, and the
 * notes. Texts from the log, model file or clients pass through ForTerminal in the table and
 * through Field in the CSV.
 */
#include "usage/views/report_text.h"

#include "common/text.h"
#include "usage/local_time.h"
#include "usage/views/outputs.h"
#include "usage/views/terminal_text.h"

namespace usage {
namespace {

// The head and every row share this format, so all 13 columns line up. A row without data fills
// only the first four.
const char kPeriodColumns[] = "  %-18s %8s %7s %7s %5s %5s %9s %7s %8s %9s %9s %9s %9s\n";

std::string PeriodRow(const std::string& label, const PeriodFigures& f, int64_t seats) {
    const std::string seat_text = std::to_string(seats);
    if (!f.HasData()) {
        return qav::Format("  %-18s %8s %7s %7s\n", label.c_str(), "-", seat_text.c_str(),
                           "no data");
    }
    const auto number = [](int64_t value) { return std::to_string(value); };
    // The asterisk marks thinly watched time and refers to the footnote under the model's table.
    const std::string watched = WatchedText(f.length_ms) + (f.LittleWatched() ? "*" : "");
    return qav::Format(
        kPeriodColumns, label.c_str(), watched.c_str(), seat_text.c_str(), number(f.peak).c_str(),
        number(f.LevelNotExceeded(0.95)).c_str(), number(f.LevelNotExceeded(0.99)).c_str(),
        qav::Format("%.2f", f.Average()).c_str(), Percent(UseShare(f.Average(), seats)).c_str(),
        Percent(f.FullShare()).c_str(), number(f.Requests()).c_str(), number(f.refused).c_str(),
        Percent(f.RefusalShare()).c_str(), number(f.refused_by_policy).c_str());
}

// A text field of a CSV row: quoted when it holds a comma, a quote or a line end. A text that
// a spreadsheet would take for a formula (it begins with "=", "+", "-", "@", a tab or a
// carriage return) gets a leading "'" and is quoted, so that it is shown, never run.
std::string Field(const std::string& text) {
    // Examples: -5 becomes "'-5" and a,b becomes "a,b". An empty text comes back unchanged.
    const bool formula =
        !text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos;
    if (!formula && text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = formula ? "\"'" : "\"";
    for (char c : text) {
        // Each quote inside is doubled, as CSV quoting requires.
        out += c == '"' ? "\"\"" : std::string(1, c);
    }
    return out + "\"";
}

}  // namespace

std::string ReportTable(const Report& report) {
    const ReportStep step = report.options.step;
    std::string out = "Seat usage from " + PeriodLabel(report.options.from_ms, ReportStep::kHour) +
                      " up to " + PeriodLabel(report.options.to_ms, ReportStep::kHour) + "\n";
    if (report.models.empty()) {
        out += "\nno server ran in this range\n";
    }
    for (const ModelReport& model : report.models) {
        out += "\n" + ForTerminal(ModelTitle(report, model)) + "\n";
        out += qav::Format(kPeriodColumns, "period", "watched", "seats", "peak", "95%", "99%",
                           "average", "use", "at limit", "requests", "no seat", "no seat%",
                           "by policy");
        // Starts from the total's flag, so the footnote also appears when only the "all" row is
        // marked.
        bool little = model.total.LittleWatched();
        for (const PeriodFigures& figures : model.periods) {
            out += PeriodRow(PeriodLabel(figures.start_ms, step), figures, model.seats);
            little = little || figures.LittleWatched();
        }
        out += PeriodRow("all", model.total, model.seats);
        out += little ? std::string("  * ") + kLittleWatchedNote + "\n" : "";
    }
    out += RunsText(report);
    if (!report.clients.empty()) {
        out += qav::Format("\n%-16s %-18s %-24s %9s %9s %11s  %s\n", "server", "client address",
                           "host name", "requests", "refusals", "seat-hours", "most seats held");
        for (const ClientReport& client : report.clients) {
            std::string held;
            // Each held entry is written as a name and a count, and entries are joined by commas.
            for (const auto& entry : client.peak_held) {
                held += (held.empty() ? "" : ", ") + ForTerminal(entry.first) + " " +
                        std::to_string(entry.second);
            }
            out += qav::Format(
                "%-16s %-18s %-24s %9lld %9lld %11.2f  %s\n", ForTerminal(client.server).c_str(),
                ForTerminal(client.address).c_str(),
                client.host.empty() ? "-" : ForTerminal(client.host).c_str(),
                static_cast<long long>(client.requests), static_cast<long long>(client.refusals),
                client.seat_ms / static_cast<double>(kHourMs), held.empty() ? "-" : held.c_str());
        }
    }
    out += "\nrequests for names no table holds: " + std::to_string(report.unknown_name_requests) +
           ", without a command word: " + std::to_string(report.requests_without_command) + "\n";
    for (const std::string& note : report.notes) {
        out += "\nnote: " + ForTerminal(note) + "\n";
    }
    return out;
}

std::string RunsText(const Report& report) {
    std::string out;
    if (!report.runs.empty()) {
        // The run head is written only when there are runs. Gaps follow as sentences either way.
        out += qav::Format("\n%-16s %-20s %-20s %s\n", "server", "run started", "ended", "how");
    }
    for (const RunReport& run : report.runs) {
        const std::string how = RunEndText(run);
        out += qav::Format("%-16s %-20s %-20s %s\n", ForTerminal(run.server).c_str(),
                           LocalStamp(run.started_ms).c_str(),
                           run.ended_ms < 0 ? "-" : LocalStamp(run.ended_ms).c_str(), how.c_str());
    }
    for (const GapReport& gap : report.gaps) {
        out += "no collector watched " + ForTerminal(gap.server) + " from " +
               LocalStamp(gap.from_ms) + " to " + LocalStamp(gap.to_ms) + ": no data" +
               (gap.caught_up > 0 ? " (" + std::to_string(gap.caught_up) +
                                        (gap.caught_up == 1 ? " line" : " lines") +
                                        " written meanwhile stored at its end)"
                                  : std::string()) +
               "\n";
    }
    return out;
}

std::string ReportCsv(const Report& report) {
    std::string out =
        "server,model,period,seats,peak_in_use,average_in_use,use_share,requests,taken,"
        "refusals,refusal_share,given_back,give_backs_refused,at_limit_share,in_use_p95,"
        "in_use_p99,watched_hours,refused_by_policy\n";
    for (const ModelReport& model : report.models) {
        // Only the periods are written, with no total row.
        for (const PeriodFigures& f : model.periods) {
            out += Field(model.server) + "," + Field(model.model) + "," +
                   PeriodLabel(f.start_ms, report.options.step) + "," + std::to_string(model.seats);
            if (!f.HasData()) {
                // Of the 14 figure fields, watched_hours holds 0 and all others are empty.
                out += ",,,,,,,,,,,,,0,\n";  // nothing was watched: no figure, not a zero
                continue;
            }
            out += qav::Format(
                ",%lld,%.3f,%.4f,%lld,%lld,%lld,%.4f,%lld,%lld,%.4f,%lld,%lld,%.3f,%lld\n",
                static_cast<long long>(f.peak), f.Average(), UseShare(f.Average(), model.seats),
                static_cast<long long>(f.Requests()), static_cast<long long>(f.taken),
                static_cast<long long>(f.refused), f.RefusalShare(),
                static_cast<long long>(f.given_back), static_cast<long long>(f.give_back_refused),
                f.FullShare(), static_cast<long long>(f.LevelNotExceeded(0.95)),
                static_cast<long long>(f.LevelNotExceeded(0.99)),
                static_cast<double>(f.length_ms) / kHourMs,
                static_cast<long long>(f.refused_by_policy));
        }
    }
    return out;
}

std::string ClientsCsv(const Report& report) {
    std::string out = "server,client,requests,refusals,model,peak_held,host,seat_hours\n";
    for (const ClientReport& client : report.clients) {
        // A client without per-model entries writes no row. Host and seat-hours come after the
        // model fields, as in the header.
        for (const ClientReport::PerModel& model : client.per_model) {
            out += Field(client.server) + "," + Field(client.address) + "," +
                   std::to_string(model.requests) + "," + std::to_string(model.refusals) + "," +
                   Field(model.model) + "," + std::to_string(model.peak_held) + "," +
                   Field(client.host) + qav::Format(",%.3f\n", model.seat_ms / kHourMs);
        }
    }
    return out;
}

}  // namespace usage
