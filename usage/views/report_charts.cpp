#include "usage/views/report_charts.h"

#include <algorithm>

#include "common/text.h"
#include "usage/history/history.h"
#include "usage/local_time.h"
#include "usage/views/outputs.h"
#include "usage/views/report_html.h"

namespace usage {

const char kChartStyle[] = R"(
svg text { font: 11px system-ui, sans-serif; fill: #5b6475; }
svg text.title { font-weight: 600; fill: #1d2330; }
.axis, .tick { stroke: #8a93a3; stroke-width: 1; }
.grid { stroke: #e3e6ec; stroke-width: 1; }
.use-step { fill: none; stroke: #2f6fdb; stroke-width: 2; }
.use-average { fill: none; stroke: #8fb3ee; stroke-width: 1.5; stroke-dasharray: 4 3; }
.use-point { fill: #2f6fdb; }
.seat-line { stroke: #d9480f; stroke-width: 1.5; stroke-dasharray: 6 4; }
.bar-peak { fill: #2f6fdb; } .bar-refused { fill: #d9480f; } .bar-policy { fill: #7048e8; }
.no-data { fill: #eceef2; }
.run-start { fill: #2b8a3e; } .run-stop { fill: #c92a2a; }
.heat-cell { stroke: #fff; stroke-width: 1; }
.heat-none { fill: #eceef2; stroke: #fff; stroke-width: 1; }
)";

namespace {

constexpr double kWidth = 760;
constexpr double kHeight = 240;
constexpr double kLeft = 58;
constexpr double kRight = 12;
constexpr double kTop = 14;
constexpr double kBottom = 52;
// The most period labels along the time axis; more would run into one another.
constexpr size_t kMostLabels = 8;

std::string Num(double value) {
    return qav::Format("%.1f", value);
}

// The top of a value axis: 1, 2, 5 times a power of ten, at least `value`.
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

const char* StepName(ReportStep step) {
    return step == ReportStep::kHour    ? "hour"
           : step == ReportStep::kWeek  ? "week"
           : step == ReportStep::kMonth ? "month"
                                        : "day";
}

class Frame {
  public:
    Frame(const Report& report, double top) : report_(report), top_(top) {}

    size_t periods() const { return report_.period_starts.size(); }
    // The left edge of period `i`'s slot.
    double X(size_t i) const {
        return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(i) /
                           static_cast<double>(std::max<size_t>(periods(), 1));
    }
    double Middle(size_t i) const { return (X(i) + X(i + 1)) / 2; }
    double Y(double value) const {
        return kTop + (kHeight - kTop - kBottom) * (1 - std::min(value, top_) / top_);
    }
    // Where a moment lies on the time axis: in its period's slot, as far in as it is into
    // the period; -1 outside the range.
    double At(int64_t ms) const {
        const auto& starts = report_.period_starts;
        if (starts.empty() || ms < starts.front() || ms >= report_.options.to_ms) {
            return -1;
        }
        const size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), ms) -
                                             starts.begin() - 1);
        const int64_t end = i + 1 < starts.size() ? starts[i + 1] : report_.options.to_ms;
        return X(i) + (X(i + 1) - X(i)) * static_cast<double>(ms - starts[i]) /
                          static_cast<double>(std::max<int64_t>(1, end - starts[i]));
    }

    // Both axes with their ticks, labels and titles.
    std::string Axes(const std::string& value_title) const {
        const double bottom = Y(0);
        std::string svg;
        // Whole seats on a small axis; three ticks on a larger one, which are whole too.
        std::vector<double> values;
        if (top_ <= 10) {
            for (double v = 0; v <= top_; v += 1) {
                values.push_back(v);
            }
        } else {
            values = {0, top_ / 2, top_};
        }
        for (double value : values) {
            svg += Line("grid", kLeft, Y(value), kWidth - kRight, Y(value)) +
                   Line("tick", kLeft - 4, Y(value), kLeft, Y(value)) + "<text x=\"" +
                   Num(kLeft - 7) + "\" y=\"" + Num(Y(value) + 4) + "\" text-anchor=\"end\">" +
                   qav::Format("%g", value) + "</text>";
        }
        svg += Line("axis", kLeft, kTop, kLeft, bottom) +
               Line("axis", kLeft, bottom, kWidth - kRight, bottom);
        const size_t every = std::max<size_t>(1, (periods() + kMostLabels - 1) / kMostLabels);
        for (size_t i = 0; i < periods(); i += every) {
            svg += Line("tick", Middle(i), bottom, Middle(i), bottom + 5) + "<text x=\"" +
                   Num(Middle(i)) + "\" y=\"" + Num(bottom + 17) + "\" text-anchor=\"middle\">" +
                   HtmlText(PeriodLabel(report_.period_starts[i], report_.options.step)) +
                   "</text>";
        }
        svg += "<text class=\"title\" x=\"" + Num((kLeft + kWidth - kRight) / 2) + "\" y=\"" +
               Num(kHeight - 6) + "\" text-anchor=\"middle\">" + StepName(report_.options.step) +
               "</text>";
        svg += "<text class=\"title\" transform=\"translate(14 " + Num((kTop + bottom) / 2) +
               ") rotate(-90)\" text-anchor=\"middle\">" + HtmlText(value_title) + "</text>";
        return svg;
    }

    // A pale band over each period nothing of which was watched.
    std::string NoData(const ModelReport& model) const {
        std::string svg;
        for (size_t i = 0; i < model.periods.size() && i < periods(); ++i) {
            if (!model.periods[i].HasData()) {
                svg += "<rect class=\"no-data\" x=\"" + Num(X(i)) + "\" y=\"" + Num(kTop) +
                       "\" width=\"" + Num(X(i + 1) - X(i)) + "\" height=\"" + Num(Y(0) - kTop) +
                       "\"><title>" +
                       HtmlText(PeriodLabel(model.periods[i].start_ms, report_.options.step)) +
                       ": no data (no collector watched)</title></rect>";
            }
        }
        return svg;
    }

    // A mark on the time axis where the model's server started, and where it stopped.
    std::string RunMarks(const ModelReport& model) const {
        std::string svg;
        const double bottom = Y(0);
        for (const RunReport& run : report_.runs) {
            if (run.server != model.server) {
                continue;
            }
            const double start = At(run.started_ms);
            if (start >= 0) {
                svg +=
                    Mark(true, start, bottom, "the server started " + LocalStamp(run.started_ms));
            }
            const double end = run.ended_ms < 0 ? -1 : At(run.ended_ms);
            if (end >= 0 && run.ended_how != static_cast<int>(RunEnd::kRestarted)) {
                svg += Mark(false, end, bottom,
                            (run.ended_how == static_cast<int>(RunEnd::kStopped)
                                 ? "the server stopped "
                                 : "no collector watched from ") +
                                LocalStamp(run.ended_ms));
            }
        }
        return svg;
    }

  private:
    static std::string Line(const char* css, double x1, double y1, double x2, double y2) {
        return std::string("<line class=\"") + css + "\" x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) +
               "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\"/>";
    }
    // A start points up from below the axis, a stop down onto it from above, so that a stop
    // and the start an hour later both show on a month's axis.
    static std::string Mark(bool start, double x, double bottom, const std::string& title) {
        return std::string("<path class=\"") + (start ? "run-start" : "run-stop") + "\" d=\"M" +
               Num(x) + " " + Num(bottom) + (start ? " l-4 8 h8 z" : " l-4 -8 h8 z") +
               "\"><title>" + HtmlText(title) + "</title></path>";
    }

    const Report& report_;
    double top_;
};

std::string Open(const char* chart, const ModelReport& model, const std::string& label) {
    return "<svg data-chart=\"" + std::string(chart) + "\" data-model=\"" +
           HtmlText(model.server + "/" + model.model) + "\" role=\"img\" aria-label=\"" +
           HtmlText(label) + "\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kHeight) +
           "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) +
           "\" xmlns=\"http://www.w3.org/2000/svg\">";
}

// A step line through the periods with data; a period without data breaks it.
std::string StepPath(const Frame& frame, const ModelReport& model,
                     const std::vector<double>& values) {
    std::string path;
    bool drawing = false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!model.periods[i].HasData()) {
            drawing = false;
            continue;
        }
        path += (drawing ? " L" : " M") + Num(frame.X(i)) + " " + Num(frame.Y(values[i])) + " L" +
                Num(frame.X(i + 1)) + " " + Num(frame.Y(values[i]));
        drawing = true;
    }
    return path.empty() ? "M0 0" : path.substr(1);
}

std::string Key(const char* colour, const char* text) {
    return std::string("<span class=\"key\" style=\"background:") + colour + "\"></span>" + text;
}

}  // namespace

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
    const Frame frame(report, NiceTop(std::max(highest, seats_drawn ? seats : 0) * 1.1));
    std::string svg = Open("use", model, "seats in use per period: " + model.model) +
                      frame.NoData(model) + frame.Axes("seats in use");
    if (seats_drawn) {
        svg += "<line class=\"seat-line\" x1=\"" + Num(kLeft) + "\" y1=\"" + Num(frame.Y(seats)) +
               "\" x2=\"" + Num(kWidth - kRight) + "\" y2=\"" + Num(frame.Y(seats)) + "\"/>";
    }
    svg += "<path class=\"use-average\" d=\"" + StepPath(frame, model, averages) + "\"/>";
    svg += "<path class=\"use-step\" d=\"" + StepPath(frame, model, peaks) + "\"/>";
    for (size_t i = 0; i < peaks.size(); ++i) {
        const PeriodFigures& figures = model.periods[i];
        if (!figures.HasData()) {
            continue;
        }
        svg += "<circle class=\"use-point\" cx=\"" + Num(frame.Middle(i)) + "\" cy=\"" +
               Num(frame.Y(peaks[i])) + "\" r=\"2.5\"><title>" +
               HtmlText(PeriodLabel(figures.start_ms, report.options.step)) + ": peak " +
               std::to_string(figures.peak) + ", 95% of the time at most " +
               std::to_string(figures.LevelNotExceeded(0.95)) + ", average " +
               qav::Format("%.2f", averages[i]) + ", every seat in use " +
               Percent(figures.FullShare()) + " of the time</title></circle>";
    }
    svg += frame.RunMarks(model) + "</svg>";
    const std::string seat_note =
        seats_drawn ? "" : " (the seat count, " + std::to_string(model.seats) + ", is far above)";
    return "<figure>" + svg + "<figcaption>" + Key("#2f6fdb", "peak in use") +
           Key("#8fb3ee", "average in use") + Key("#d9480f", "seats") + seat_note +
           Key("#eceef2", "no data") + Key("#2b8a3e", "server started") +
           Key("#c92a2a", "stopped") + "</figcaption></figure>";
}

// Per period, the peak in use and the refusals side by side; the refusals by a seat policy
// beside them where there were any in the range.
std::string BarChart(const Report& report, const ModelReport& model) {
    double highest = 1;
    for (const PeriodFigures& figures : model.periods) {
        highest = std::max({highest, static_cast<double>(figures.peak),
                            static_cast<double>(figures.refused),
                            static_cast<double>(figures.refused_by_policy)});
    }
    const bool policy = model.total.refused_by_policy > 0;
    const Frame frame(report, NiceTop(highest));
    std::string svg = Open("bars", model, "peak in use and refusals per period: " + model.model) +
                      frame.NoData(model) + frame.Axes("seats, refusals");
    const double slot = frame.X(1) - frame.X(0);
    const double bar = std::max(0.5, slot * (policy ? 0.26 : 0.38));
    for (size_t i = 0; i < model.periods.size(); ++i) {
        const PeriodFigures& figures = model.periods[i];
        if (!figures.HasData()) {
            continue;
        }
        const std::string label =
            HtmlText(PeriodLabel(figures.start_ms, report.options.step)) + ": ";
        const struct {
            const char* css;
            double value;
            std::string title;
        } bars[] = {{"bar-peak", static_cast<double>(figures.peak),
                     label + "peak " + std::to_string(figures.peak)},
                    {"bar-refused", static_cast<double>(figures.refused),
                     label + std::to_string(figures.refused) + " refused, no seat free"},
                    {"bar-policy", static_cast<double>(figures.refused_by_policy),
                     label + std::to_string(figures.refused_by_policy) + " refused by the policy"}};
        for (int b = 0; b < (policy ? 3 : 2); ++b) {
            svg += "<rect class=\"" + std::string(bars[b].css) + "\" x=\"" +
                   Num(frame.X(i) + slot * 0.1 + bar * b) + "\" y=\"" +
                   Num(frame.Y(bars[b].value)) + "\" width=\"" + Num(bar) + "\" height=\"" +
                   Num(frame.Y(0) - frame.Y(bars[b].value)) + "\"><title>" + bars[b].title +
                   "</title></rect>";
        }
    }
    svg += frame.RunMarks(model) + "</svg>";
    return "<figure>" + svg + "<figcaption>" + Key("#2f6fdb", "peak in use") +
           Key("#d9480f", "refusals, no seat free") +
           (policy ? Key("#7048e8", "refused by the policy") : std::string()) +
           Key("#eceef2", "no data") + "</figcaption></figure>";
}

namespace {

// The colour of a share of the seats in use, from pale (none) to dark (all).
std::string HeatColour(double share) {
    return qav::Format("rgb(%d,%d,%d)", static_cast<int>(243 - share * 196),
                       static_cast<int>(245 - share * 134), static_cast<int>(248 - share * 29));
}

}  // namespace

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
    const double key_top = top + 7 * cell + 14;
    const double height = key_top + 30;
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
            const std::string place = "x=\"" + Num(left + hour * cell) + "\" y=\"" +
                                      Num(top + day * cell) + "\" width=\"" + Num(cell) +
                                      "\" height=\"" + Num(cell) + "\"";
            const std::string when = std::string(kDays[day]) + qav::Format(" %02d:00: ", hour);
            if (value < 0) {
                svg += "<rect class=\"heat-none\" " + place + "><title>" + when +
                       "no data</title></rect>";
                continue;
            }
            const double share = std::min(1.0, value / scale);
            svg += "<rect class=\"heat-cell\" " + place + " fill=\"" + HeatColour(share) +
                   "\"><title>" + when + qav::Format("%.2f", value) + " in use on average (" +
                   Percent(share) + ")</title></rect>";
        }
    }
    // The key: five shares of the seats from none to all, and the colour of no data.
    for (int step = 0; step <= 4; ++step) {
        const double x = left + step * 52;
        svg += "<rect class=\"heat-key\" x=\"" + Num(x) + "\" y=\"" + Num(key_top) +
               "\" width=\"14\" height=\"14\" fill=\"" + HeatColour(step / 4.0) + "\"/><text x=\"" +
               Num(x + 18) + "\" y=\"" + Num(key_top + 11) + "\">" + std::to_string(step * 25) +
               "%</text>";
    }
    svg += "<rect class=\"heat-none\" x=\"" + Num(left + 5 * 52) + "\" y=\"" + Num(key_top) +
           "\" width=\"14\" height=\"14\"/><text x=\"" + Num(left + 5 * 52 + 18) + "\" y=\"" +
           Num(key_top + 11) + "\">no data</text></svg>";
    return "<figure>" + svg +
           "<figcaption>average use by hour of the day and day of the week, as a share of the "
           "seats</figcaption></figure>";
}

}  // namespace usage
