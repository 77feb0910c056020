/*
 * Builds the report as one HTML page. The page and chart styles are inline, the chart definitions
 * appear once, and a summary table of model totals comes first. Notes, runs and gaps follow, then
 * per model its three charts and a folded table of periods, and the client addresses last.
 * FiguresHead and FiguresRow make both figure tables, so their columns change together. Every text
 * from the report passes through HtmlText before it enters markup or a title attribute.
 */
#include "usage/views/report_html.h"

#include "common/text.h"
#include "usage/local_time.h"
#include "usage/views/outputs.h"
#include "usage/views/report.h"
#include "usage/views/report_charts.h"

namespace usage {
namespace {

// The classes set by cells are styled here too: none for missing figures, little for thinly
// watched time, note for footnotes.
const char kPageStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; color: #1d2330; margin: 24px; max-width: 1000px; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 18px; margin: 28px 0 6px; }
.sub { color: #5b6475; margin: 0 0 16px; }
table { border-collapse: collapse; margin: 8px 0 12px; }
th, td { padding: 3px 10px; text-align: right; border-bottom: 1px solid #e3e6ec; }
th:first-child, td:first-child { text-align: left; }
th { font-weight: 600; background: #f3f5f8; }
td.none { color: #8a93a3; text-align: center; }
td.little { color: #b35c00; font-weight: 600; }
.charts { display: flex; flex-wrap: wrap; gap: 10px 24px; }
figure { margin: 0; } figcaption { font-size: 13px; color: #5b6475; }
summary { cursor: pointer; color: #2f6fdb; }
.key { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
.note { color: #5b6475; }
)";

std::string Cell(const std::string& text) {
    return "<td>" + HtmlText(text) + "</td>";
}

// The time a period was watched; marked where that is little of the time that passed.
std::string WatchedCell(const PeriodFigures& f) {
    // A period nobody watched shows a dash, not a duration of zero.
    if (!f.HasData()) {
        return "<td class=\"none\">-</td>";
    }
    const std::string of = " of " + WatchedText(f.passed_ms) + " passed";
    // The asterisk points to the footnote that LittleNote adds under the table. The tooltip
    // repeats that note next to the watched and passed times.
    if (f.LittleWatched()) {
        return "<td class=\"little\" title=\"" + HtmlText(WatchedText(f.length_ms) + of) + ": " +
               kLittleWatchedNote + "\">" + HtmlText(WatchedText(f.length_ms)) + "*</td>";
    }
    return "<td title=\"" + HtmlText(WatchedText(f.length_ms) + of) + "\">" +
           HtmlText(WatchedText(f.length_ms)) + "</td>";
}

// Returns empty unless a row was marked, so the footnote appears at most once per table.
std::string LittleNote(bool little) {
    return little ? std::string("<p class=\"note\">* ") + kLittleWatchedNote + ".</p>" : "";
}

std::string FiguresRow(const std::string& label, const PeriodFigures& f, int64_t seats) {
    std::string row = "<tr>" + Cell(label) + WatchedCell(f) + Cell(std::to_string(seats));
    if (!f.HasData()) {
        // The colspan of 10 spans every column after watched and seats in FiguresHead. Adding a
        // column means changing both.
        return row + "<td class=\"none\" colspan=\"10\">no data</td></tr>";
    }
    // Cells follow the order of FiguresHead. The 95% and 99% cells are the seats in use not
    // exceeded for that share of the watched time.
    return row + Cell(std::to_string(f.peak)) + Cell(std::to_string(f.LevelNotExceeded(0.95))) +
           Cell(std::to_string(f.LevelNotExceeded(0.99))) + Cell(qav::Format("%.2f", f.Average())) +
           Cell(Percent(UseShare(f.Average(), seats))) + Cell(Percent(f.FullShare())) +
           Cell(std::to_string(f.Requests())) + Cell(std::to_string(f.refused)) +
           Cell(Percent(f.RefusalShare())) + Cell(std::to_string(f.refused_by_policy)) + "</tr>";
}

std::string FiguresHead(const char* first) {
    return std::string("<tr><th>") + first +
           "</th><th title=\"the time a collector watched the log\">watched</th>"
           "<th>seats</th><th>peak in use</th><th title=\"not exceeded for 95% of the "
           "time\">95%</th><th title=\"not exceeded for 99% of the time\">99%</th>"
           "<th>average in use</th><th>use</th><th title=\"share of the time with every seat "
           "in use\">at limit</th><th>requests</th><th title=\"takes refused for want of a free "
           "seat\">no seat</th><th title=\"takes refused for want of a free seat, as a share "
           "of the takes the policy let through\">no seat %</th><th title=\"takes refused while "
           "a seat was free: by the server's seat policy\">by policy</th></tr>";
}

std::string RunsSection(const Report& report) {
    // With gaps but no runs, the runs table is still written, with only its head.
    if (report.runs.empty() && report.gaps.empty()) {
        return "";
    }
    std::string html =
        "<h2>Runs of the server</h2><table data-list=\"runs\"><tr><th>server</th><th>started"
        "</th><th>ended</th><th>how</th></tr>";
    for (const RunReport& run : report.runs) {
        html += "<tr>" + Cell(run.server) + Cell(LocalStamp(run.started_ms)) +
                Cell(run.ended_ms < 0 ? "-" : LocalStamp(run.ended_ms)) + Cell(RunEndText(run)) +
                "</tr>";
    }
    html += "</table>";
    if (!report.gaps.empty()) {
        html +=
            "<table data-list=\"gaps\"><tr><th>server</th><th>no collector watched from</th>"
            "<th>to</th><th>lines read at its end</th></tr>";
        for (const GapReport& gap : report.gaps) {
            html += "<tr>" + Cell(gap.server) + Cell(LocalStamp(gap.from_ms)) +
                    Cell(LocalStamp(gap.to_ms)) +
                    Cell(gap.caught_up < 0 ? "-" : std::to_string(gap.caught_up)) + "</tr>";
        }
        html += "</table>";
    }
    return html;
}

std::string ClientsTable(const Report& report) {
    std::string html =
        "<h2>Client addresses</h2><table><tr><th>server</th><th>address</th><th>host name</th>"
        "<th>requests</th><th title=\"every request refused: no seat free, none to give back, "
        "a name the table does not hold, no command word\">refusals</th><th>seat-hours</th>"
        "<th>most seats held</th></tr>";
    for (const ClientReport& client : report.clients) {
        html += "<tr>" + Cell(client.server) + Cell(client.address) +
                Cell(client.host.empty() ? "-" : client.host) +
                Cell(std::to_string(client.requests)) + Cell(std::to_string(client.refusals)) +
                Cell(qav::Format("%.2f", client.seat_ms / kHourMs)) +
                Cell(HeldList(client.peak_held)) + "</tr>";
    }
    return html + "</table>";
}

// The figures of each period, folded under the charts: an hourly day is 24 rows.
std::string PeriodTable(const Report& report, const ModelReport& model) {
    std::string html = "<details><summary>Figures per period (" +
                       std::to_string(model.periods.size()) + ")</summary><table>" +
                       FiguresHead("period");
    // Records whether any period was thinly watched, for the single footnote after the table.
    bool little = false;
    for (const PeriodFigures& figures : model.periods) {
        html +=
            FiguresRow(PeriodLabel(figures.start_ms, report.options.step), figures, model.seats);
        little = little || figures.LittleWatched();
    }
    return html + "</table>" + LittleNote(little) + "</details>";
}

}  // namespace

// Escaping all five characters makes the result fit element text and attribute values in either
// kind of quotes. Text that is already escaped gets escaped again, for example &amp; becomes
// &amp;amp;.
std::string HtmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ReportHtml(const Report& report) {
    const ReportStep step = report.options.step;
    // Any step other than hour, week or month is named day.
    const char* step_name = step == ReportStep::kHour    ? "hour"
                            : step == ReportStep::kWeek  ? "week"
                            : step == ReportStep::kMonth ? "month"
                                                         : "day";
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\"><title>Seat usage</title><style>" +
        std::string(kPageStyle) + kChartStyle + "</style></head><body>" + kChartDefs +
        "<h1>Seat usage</h1><p class=\"sub\">" +
        HtmlText(PeriodLabel(report.options.from_ms, ReportStep::kHour)) + " up to " +
        HtmlText(PeriodLabel(report.options.to_ms, ReportStep::kHour)) + ", per " + step_name +
        (report.options.server.empty() ? "" : ", server " + HtmlText(report.options.server)) +
        "</p>";
    html += "<h2>Summary</h2><table>" + FiguresHead("model");
    bool little = false;
    for (const ModelReport& model : report.models) {
        // Summary rows show each model's range total, and the period rows come later in the model
        // sections.
        html += FiguresRow(ModelTitle(report, model), model.total, model.seats);
        little = little || model.total.LittleWatched();
    }
    html += "</table>" + LittleNote(little) +
            "<p>Figures cover only the time a collector watched the log; what was not "
            "watched shows as no data. Requests for names no table holds: " +
            std::to_string(report.unknown_name_requests) +
            "; without a command word: " + std::to_string(report.requests_without_command) +
            ".</p>";
    for (const std::string& note : report.notes) {
        html += "<p class=\"note\">Note: " + HtmlText(note) + ".</p>";
    }
    // The summary table is still written, with only its head.
    if (report.models.empty()) {
        html += "<p>No server ran in this range.</p>";
    }
    html += RunsSection(report);
    for (const ModelReport& model : report.models) {
        html += "<section><h2>" + HtmlText(ModelTitle(report, model)) +
                "</h2><div class=\"charts\">" + UseChart(report, model) + BarChart(report, model) +
                HeatMap(model) + "</div>" + PeriodTable(report, model) + "</section>";
    }
    if (!report.clients.empty()) {
        html += ClientsTable(report);
    }
    return html + "</body></html>\n";
}

}  // namespace usage
