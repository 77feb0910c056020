#include "usage/views/report_html.h"

#include <algorithm>

#include "common/text.h"
#include "usage/views/outputs.h"
#include "usage/views/report.h"

namespace usage {
namespace {

constexpr double kWidth = 760;
constexpr double kHeight = 220;
constexpr double kLeft = 48;
constexpr double kRight = 12;
constexpr double kTop = 14;
constexpr double kBottom = 34;

const char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; color: #1d2330; margin: 24px; max-width: 1000px; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 18px; margin: 28px 0 6px; }
.sub { color: #5b6475; margin: 0 0 16px; }
table { border-collapse: collapse; margin: 8px 0 12px; }
th, td { padding: 3px 10px; text-align: right; border-bottom: 1px solid #e3e6ec; }
th:first-child, td:first-child { text-align: left; }
th { font-weight: 600; background: #f3f5f8; }
.charts { display: flex; flex-wrap: wrap; gap: 10px 24px; }
figure { margin: 0; } figcaption { font-size: 13px; color: #5b6475; }
svg text { font: 11px system-ui, sans-serif; fill: #5b6475; }
.axis { stroke: #c5cad3; stroke-width: 1; }
.use-step { fill: none; stroke: #2f6fdb; stroke-width: 2; }
.use-average { fill: none; stroke: #8fb3ee; stroke-width: 1.5; stroke-dasharray: 4 3; }
.use-point { fill: #2f6fdb; }
.seat-line { stroke: #d9480f; stroke-width: 1.5; stroke-dasharray: 6 4; }
.bar-peak { fill: #2f6fdb; } .bar-refused { fill: #d9480f; }
.heat-cell { stroke: #fff; stroke-width: 1; }
.key { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
)";

std::string Num(double value) {
    return qav::Format("%.1f", value);
}

double NiceTop(double value) {
    if (value <= 1) {
        return 1;
    }
    double step = 1;
    while (step * 10 < value) {
        step *= 10;
    }
    for (double factor : {1.0, 2.0, 5.0, 10.0}) {
        if (step * factor >= value) {
            return step * factor;
        }
    }
    return step * 10;
}

struct Frame {
    double top;  // the value at the top of the chart
    size_t periods;
    double X(size_t i) const {
        return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(i) /
                           static_cast<double>(std::max<size_t>(periods, 1));
    }
    double Y(double value) const {
        return kTop + (kHeight - kTop - kBottom) * (1 - std::min(value, top) / top);
    }
};

std::string Axes(const Frame& frame, const Report& report) {
    std::string svg = "<line class=\"axis\" x1=\"" + Num(kLeft) + "\" y1=\"" + Num(frame.Y(0)) +
                      "\" x2=\"" + Num(kWidth - kRight) + "\" y2=\"" + Num(frame.Y(0)) + "\"/>";
    for (double value : {0.0, frame.top / 2, frame.top}) {
        svg += "<text x=\"" + Num(kLeft - 6) + "\" y=\"" + Num(frame.Y(value) + 4) +
               "\" text-anchor=\"end\">" + qav::Format("%g", value) + "</text>";
    }
    // A few period labels along the bottom, never crowded.
    const size_t every = std::max<size_t>(1, frame.periods / 6);
    for (size_t i = 0; i < frame.periods; i += every) {
        svg += "<text x=\"" + Num(frame.X(i)) + "\" y=\"" + Num(kHeight - 12) + "\">" +
               HtmlText(PeriodLabel(report.period_starts[i], report.options.step)) + "</text>";
    }
    return svg;
}

std::string Open(const char* chart, const ModelReport& model, const std::string& label) {
    return "<svg data-chart=\"" + std::string(chart) + "\" data-model=\"" +
           HtmlText(model.server + "/" + model.model) + "\" role=\"img\" aria-label=\"" +
           HtmlText(label) + "\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kHeight) +
           "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) +
           "\" xmlns=\"http://www.w3.org/2000/svg\">";
}

std::string StepPath(const Frame& frame, const std::vector<double>& values) {
    std::string path;
    for (size_t i = 0; i < values.size(); ++i) {
        path += (i ? " L" : "M") + Num(frame.X(i)) + " " + Num(frame.Y(values[i])) + " L" +
                Num(frame.X(i + 1)) + " " + Num(frame.Y(values[i]));
    }
    return path;
}

// Seats in use per period: the peak as a step line with a point per period, the average
// dashed, and the seat count as a line across.
std::string UseChart(const Report& report, const ModelReport& model) {
    std::vector<double> peaks;
    std::vector<double> averages;
    double highest = 0;
    for (const PeriodFigures& figures : model.periods) {
        peaks.push_back(static_cast<double>(figures.peak));
        averages.push_back(figures.Average());
        highest = std::max(highest, peaks.back());
    }
    // A seat count far above any use (a count from a negative number, say) would flatten
    // the chart; it is then named instead of drawn.
    const double seats = static_cast<double>(model.seats);
    const bool seats_drawn = seats <= std::max(highest * 4, 10.0);
    const Frame frame{NiceTop(std::max(highest, seats_drawn ? seats : 0) * 1.1), peaks.size()};
    std::string svg =
        Open("use", model, "seats in use per period: " + model.model) + Axes(frame, report);
    if (seats_drawn) {
        svg += "<line class=\"seat-line\" x1=\"" + Num(kLeft) + "\" y1=\"" + Num(frame.Y(seats)) +
               "\" x2=\"" + Num(kWidth - kRight) + "\" y2=\"" + Num(frame.Y(seats)) + "\"/>";
    }
    svg += "<path class=\"use-average\" d=\"" + StepPath(frame, averages) + "\"/>";
    svg += "<path class=\"use-step\" d=\"" + StepPath(frame, peaks) + "\"/>";
    for (size_t i = 0; i < peaks.size(); ++i) {
        svg += "<circle class=\"use-point\" cx=\"" + Num((frame.X(i) + frame.X(i + 1)) / 2) +
               "\" cy=\"" + Num(frame.Y(peaks[i])) + "\" r=\"2.5\"><title>" +
               HtmlText(PeriodLabel(model.periods[i].start_ms, report.options.step)) + ": peak " +
               std::to_string(model.periods[i].peak) + ", average " +
               qav::Format("%.2f", averages[i]) + "</title></circle>";
    }
    svg += "</svg>";
    const std::string seat_note =
        seats_drawn ? "" : " (the seat count, " + std::to_string(model.seats) + ", is far above)";
    return "<figure>" + svg +
           "<figcaption><span class=\"key\" style=\"background:#2f6fdb\"></span>peak in use"
           "<span class=\"key\" style=\"background:#8fb3ee\"></span>average in use"
           "<span class=\"key\" style=\"background:#d9480f\"></span>seats" +
           seat_note + "</figcaption></figure>";
}

// Per period, the peak in use and the refusals side by side.
std::string BarChart(const Report& report, const ModelReport& model) {
    double highest = 1;
    for (const PeriodFigures& figures : model.periods) {
        highest = std::max(
            {highest, static_cast<double>(figures.peak), static_cast<double>(figures.refused)});
    }
    const Frame frame{NiceTop(highest), model.periods.size()};
    std::string svg = Open("bars", model, "peak in use and refusals per period: " + model.model) +
                      Axes(frame, report);
    const double slot = frame.X(1) - frame.X(0);
    const double bar = std::max(0.5, slot * 0.38);
    for (size_t i = 0; i < model.periods.size(); ++i) {
        const PeriodFigures& figures = model.periods[i];
        const std::string label =
            HtmlText(PeriodLabel(figures.start_ms, report.options.step)) + ": ";
        const struct {
            const char* css;
            double value;
            double x;
            std::string title;
        } bars[] = {
            {"bar-peak", static_cast<double>(figures.peak), frame.X(i) + slot * 0.1,
             label + "peak " + std::to_string(figures.peak)},
            {"bar-refused", static_cast<double>(figures.refused), frame.X(i) + slot * 0.1 + bar,
             label + std::to_string(figures.refused) + " refused"}};
        for (const auto& b : bars) {
            svg += "<rect class=\"" + std::string(b.css) + "\" x=\"" + Num(b.x) + "\" y=\"" +
                   Num(frame.Y(b.value)) + "\" width=\"" + Num(bar) + "\" height=\"" +
                   Num(frame.Y(0) - frame.Y(b.value)) + "\"><title>" + b.title + "</title></rect>";
        }
    }
    svg += "</svg>";
    return "<figure>" + svg +
           "<figcaption><span class=\"key\" style=\"background:#2f6fdb\"></span>peak in use"
           "<span class=\"key\" style=\"background:#d9480f\"></span>refusals</figcaption>"
           "</figure>";
}

// Average use by hour of the day (across) and day of the week (down), as a share of the seats.
std::string HeatMap(const ModelReport& model) {
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const double cell = 22;
    const double left = 40;
    const double top = 18;
    double highest = 0;
    for (const auto& day : model.heat) {
        for (double value : day) {
            highest = std::max(highest, value);
        }
    }
    const double scale =
        model.seats > 0 ? static_cast<double>(model.seats) : std::max(highest, 1.0);
    const double width = left + 24 * cell + 4;
    const double height = top + 7 * cell + 4;
    std::string svg = "<svg data-chart=\"heat\" data-model=\"" +
                      HtmlText(model.server + "/" + model.model) +
                      "\" role=\"img\" aria-label=\"use by hour and weekday\" width=\"" +
                      Num(width) + "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(width) +
                      " " + Num(height) + "\" xmlns=\"http://www.w3.org/2000/svg\">";
    for (int hour = 0; hour < 24; hour += 3) {
        svg += "<text x=\"" + Num(left + hour * cell + 2) + "\" y=\"12\">" +
               qav::Format("%02d", hour) + "</text>";
    }
    for (int day = 0; day < 7; ++day) {
        svg += "<text x=\"0\" y=\"" + Num(top + day * cell + 15) + "\">" + kDays[day] + "</text>";
        for (int hour = 0; hour < 24; ++hour) {
            const double value = model.heat[day][hour];
            const double share = std::min(1.0, value / scale);
            svg += "<rect class=\"heat-cell\" x=\"" + Num(left + hour * cell) + "\" y=\"" +
                   Num(top + day * cell) + "\" width=\"" + Num(cell) + "\" height=\"" + Num(cell) +
                   "\" fill=\"" +
                   qav::Format("rgb(%d,%d,%d)", static_cast<int>(243 - share * 196),
                               static_cast<int>(245 - share * 134),
                               static_cast<int>(248 - share * 29)) +
                   "\"><title>" + kDays[day] + qav::Format(" %02d:00: ", hour) +
                   qav::Format("%.2f", value) + " in use on average (" + Percent(share) +
                   ")</title></rect>";
        }
    }
    svg += "</svg>";
    return "<figure>" + svg +
           "<figcaption>average use by hour of the day and day of the week, as a share of the "
           "seats (darker is more)</figcaption></figure>";
}

std::string FiguresRow(const std::string& label, const PeriodFigures& f, int64_t seats) {
    return "<tr><td>" + HtmlText(label) + "</td><td>" + std::to_string(seats) + "</td><td>" +
           std::to_string(f.peak) + "</td><td>" + qav::Format("%.2f", f.Average()) + "</td><td>" +
           Percent(UseShare(f.Average(), seats)) + "</td><td>" + std::to_string(f.Requests()) +
           "</td><td>" + std::to_string(f.refused) + "</td><td>" + Percent(f.RefusalShare()) +
           "</td></tr>";
}

std::string FiguresHead(const char* first) {
    return std::string("<tr><th>") + first +
           "</th><th>seats</th><th>peak in use</th><th>average in use</th><th>use</th>"
           "<th>requests</th><th>refusals</th><th>refused</th></tr>";
}

std::string ClientsTable(const Report& report) {
    std::string html =
        "<h2>Client addresses</h2><table><tr><th>server</th><th>address</th>"
        "<th>requests</th><th>refusals</th><th>most seats held</th></tr>";
    for (const ClientReport& client : report.clients) {
        html += "<tr><td>" + HtmlText(client.server) + "</td><td>" + HtmlText(client.address) +
                "</td><td>" + std::to_string(client.requests) + "</td><td>" +
                std::to_string(client.refusals) + "</td><td>" +
                HtmlText(HeldList(client.peak_held)) + "</td></tr>";
    }
    return html + "</table>";
}

}  // namespace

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
    const char* step_name = step == ReportStep::kHour    ? "hour"
                            : step == ReportStep::kWeek  ? "week"
                            : step == ReportStep::kMonth ? "month"
                                                         : "day";
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\"><title>Seat usage</title><style>" +
        std::string(kStyle) + "</style></head><body><h1>Seat usage</h1><p class=\"sub\">" +
        HtmlText(PeriodLabel(report.options.from_ms, ReportStep::kHour)) + " up to " +
        HtmlText(PeriodLabel(report.options.to_ms, ReportStep::kHour)) + ", per " + step_name +
        (report.options.server.empty() ? "" : ", server " + HtmlText(report.options.server)) +
        "</p>";
    html += "<h2>Summary</h2><table>" + FiguresHead("model");
    for (const ModelReport& model : report.models) {
        html += FiguresRow(ModelTitle(report, model), model.total, model.seats);
    }
    html += "</table><p>Requests for names no table holds: " +
            std::to_string(report.unknown_name_requests) +
            "; without a command word: " + std::to_string(report.requests_without_command) +
            ".</p>";
    if (report.models.empty()) {
        html += "<p>No server ran in this range.</p>";
    }
    for (const ModelReport& model : report.models) {
        html += "<section><h2>" + HtmlText(ModelTitle(report, model)) +
                "</h2><div class=\"charts\">" + UseChart(report, model) + BarChart(report, model) +
                HeatMap(model) + "</div><table>" + FiguresHead("period");
        for (const PeriodFigures& figures : model.periods) {
            html += FiguresRow(PeriodLabel(figures.start_ms, step), figures, model.seats);
        }
        html += "</table></section>";
    }
    if (!report.clients.empty()) {
        html += ClientsTable(report);
    }
    return html + "</body></html>\n";
}

}  // namespace usage
