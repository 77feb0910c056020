/*
 * Draws a model's report figures as inline SVG charts, each wrapped in an HTML figure with a
 * caption key: a step chart of seats in use, a bar chart of peaks and refusals, and a
 * weekday-by-hour heat map. The first two share a Frame, which places period indices and moments
 * on a fixed 760 by 240 canvas using the report's period starts and range end. Frame also draws
 * the axes, the hatched bands over unwatched time, and the marks where the server started or
 * stopped. The top of the value axis comes from NiceTop, and every value above it is clamped to
 * the top edge. The charts name classes styled in kChartStyle and fill hatched shapes from the
 * pattern that kChartDefs declares by id.
 */
#include "usage/views/report_charts.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.h"
#include "usage/history/history.h"
#include "usage/local_time.h"
#include "usage/views/outputs.h"
#include "usage/views/report_html.h"

namespace usage {

// Every class used in the markup below takes its look from here, except the heat-key swatches,
// which carry their own fill.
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
.no-data, .unwatched { fill: url(#qav-unwatched); }
.run-start { fill: #2b8a3e; } .run-stop { fill: #c92a2a; }
.run-unseen { fill: #fff; stroke: #e67700; stroke-width: 1.5; }
text.mark-count { font-size: 10px; font-weight: 600; fill: #1d2330; }
.heat-cell { stroke: #fff; stroke-width: 1; }
.heat-none { fill: url(#qav-unwatched); stroke: #fff; stroke-width: 1; }
)";

// Hatched, not a shade: time nobody watched must never pass for a pale figure.
const char kChartDefs[] =
    "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\">"
    "<defs><pattern id=\"qav-unwatched\" width=\"6\" height=\"6\" "
    "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
    "<rect width=\"6\" height=\"6\" fill=\"#f4f5f8\"/>"
    "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#a3abba\" stroke-width=\"2\"/>"
    "</pattern></defs></svg>";

namespace {

// The canvas size. The margins below leave a 690 by 174 plot area, with room on the left and
// bottom for tick labels and axis titles.
constexpr double kWidth = 760;
constexpr double kHeight = 240;
constexpr double kLeft = 58;
constexpr double kRight = 12;
constexpr double kTop = 14;
constexpr double kBottom = 52;
// What a period label takes on the time axis: its characters at the axis' 11 px, and room
// between two.
constexpr double kLabelCharWidth = 6.6;
// Example: a 10-character label needs 10 × 6.6 + 14 = 80 px before the next label may start.
constexpr double kLabelRoom = 14;

// Every coordinate and size written into the SVG goes through this and gets one decimal place.
std::string Num(double value) {
    return qav::Format("%.1f", value);
}

// The top of a value axis: 1, 2, 5 times a power of ten, at least `value`.
double NiceTop(double value) {
    // Values up to 1 get a top of 1, so Y never divides by zero. Examples: 1.1 gives 2, and 37
    // gives 50, since the step grows to 10 and 10 × 5 is the first multiple that reaches 37.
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

// Any step other than hour, week or month is called "day"; this becomes the title of the time
// axis.
const char* StepName(ReportStep step) {
    return step == ReportStep::kHour    ? "hour"
           : step == ReportStep::kWeek  ? "week"
           : step == ReportStep::kMonth ? "month"
                                        : "day";
}

// Holds the report by reference, so a Frame must not outlive it. top_ is the value drawn at the
// top edge.
class Frame {
  public:
    Frame(const Report& report, double top) : report_(report), top_(top) {}

    size_t periods() const { return report_.period_starts.size(); }
    // The left edge of period `i`'s slot.
    double X(size_t i) const {
        // Divides the plot width evenly among the periods. With no periods the divisor becomes 1
        // rather than 0. X(periods()) is the right edge of the plot. Example: with 7 periods each
        // slot is 690 / 7 ≈ 98.6 px.
        return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(i) /
                           static_cast<double>(std::max<size_t>(periods(), 1));
    }
    double Middle(size_t i) const { return (X(i) + X(i + 1)) / 2; }
    double Y(double value) const {
        // Values above top_ are clamped to it. Y(0) is 188, the time axis, and Y(top_) is 14.
        return kTop + (kHeight - kTop - kBottom) * (1 - std::min(value, top_) / top_);
    }
    // Where a moment lies on the time axis: in its period's slot, as far in as it is into
    // the period; -1 outside the range.
    double At(int64_t ms) const {
        const auto& starts = report_.period_starts;
        // Moments before the first period or at and after the range end give -1. Callers treat
        // that as "not on the axis".
        if (starts.empty() || ms < starts.front() || ms >= report_.options.to_ms) {
            return -1;
        }
        // upper_bound finds the first start after ms; one before it is the period holding ms. The
        // check above ensures that index is at least 0.
        const size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), ms) -
                                             starts.begin() - 1);
        const int64_t end = i + 1 < starts.size() ? starts[i + 1] : report_.options.to_ms;
        // Example: with starts 0, 100 and 200 and to_ms 300, ms 150 falls in period 1, halfway
        // across its slot. The divisor of at least 1 keeps an empty period from dividing by zero.
        return X(i) + (X(i + 1) - X(i)) * static_cast<double>(ms - starts[i]) /
                          static_cast<double>(std::max<int64_t>(1, end - starts[i]));
    }

    // Both axes with their ticks, labels and titles.
    std::string Axes(const std::string& value_title) const {
        const double bottom = Y(0);
        std::string svg;
        // Whole seats on a small axis; three ticks on a larger one, which are whole too.
        std::vector<double> values;
        // Up to ten, every whole value gets a tick. Above ten, top_ comes from NiceTop and is a
        // multiple of 20, 50 or 100, so its half is whole as well.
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
        // A tick and label go on every LabelEvery-th period, at the middle of its slot. The loop
        // starts at period 0, so the first period is always labelled.
        for (size_t i = 0, every = LabelEvery(); i < periods(); i += every) {
            svg += Line("tick", Middle(i), bottom, Middle(i), bottom + 5) + "<text x=\"" +
                   Num(Middle(i)) + "\" y=\"" + Num(bottom + 17) + "\" text-anchor=\"middle\">" +
                   HtmlText(PeriodLabel(report_.period_starts[i], report_.options.step)) +
                   "</text>";
        }
        svg += "<text class=\"title\" x=\"" + Num((kLeft + kWidth - kRight) / 2) + "\" y=\"" +
               Num(kHeight - 6) + "\" text-anchor=\"middle\">" + StepName(report_.options.step) +
               "</text>";
        // The value title is rotated about its own anchor, so it runs upward along the left
        // margin.
        svg += "<text class=\"title\" transform=\"translate(14 " + Num((kTop + bottom) / 2) +
               ") rotate(-90)\" text-anchor=\"middle\">" + HtmlText(value_title) + "</text>";
        return svg;
    }

    // A hatched band over each period nothing of which was watched, and over the parts of a
    // period with data that were not watched, where they lie in it.
    std::string NoData(const ModelReport& model) const {
        std::string svg;
        // Stops at the shorter of the model's periods and the report's period starts, so a
        // mismatch cannot index past either one.
        for (size_t i = 0; i < model.periods.size() && i < periods(); ++i) {
            const PeriodFigures& period = model.periods[i];
            const std::string label = PeriodLabel(period.start_ms, report_.options.step);
            // A period with no watched time is hatched across its whole slot. A partly watched one
            // is hatched only where no watch covered it, and its hover title says how much was
            // watched.
            if (!period.HasData()) {
                svg += Band("no-data", X(i), X(i + 1), label + ": no data (no collector watched)");
            } else if (period.PartlyWatched()) {
                const std::string title = label + ": watched " + WatchedText(period.length_ms) +
                                          " of " + WatchedText(period.passed_ms) +
                                          "; the figures are of that time only";
                for (const auto& part : Unwatched(model.server, i)) {
                    svg += Band("unwatched", part.first, part.second, title);
                }
            }
        }
        return svg;
    }

    // Marks on the time axis where the model's server started, where it stopped, and where
    // its run ended unseen; several of one kind in one period are one mark with their count.
    std::string RunMarks(const ModelReport& model) const {
        // Each group keeps the x of the first moment added to it; every moment in the group is
        // listed in the mark's title.
        struct Group {
            double x = -1;
            std::vector<int64_t> times;
        };
        // The key (period, kind) merges all events of one kind in one period into one mark. The
        // map orders the marks by period, then kind.
        std::map<std::pair<size_t, int>, Group> groups;  // period, kind
        const auto add = [&](int kind, int64_t ms) {
            const double x = At(ms);
            if (x < 0) {
                return;
            }
            // At has already returned a position on the axis, so ms lies in the range and Slot
            // gives a valid period.
            Group& group = groups[{Slot(ms), kind}];
            group.x = group.x < 0 ? x : group.x;
            group.times.push_back(ms);
        };
        for (const RunReport& run : report_.runs) {
            if (run.server != model.server) {
                continue;
            }
            add(kStart, run.started_ms);
            // Only runs that have ended can get an end mark. A restart gets no end mark of its
            // own, and any end other than a stop is drawn as an end nobody saw.
            if (run.ended_ms >= 0 && run.ended_how != static_cast<int>(RunEnd::kRestarted)) {
                add(run.ended_how == static_cast<int>(RunEnd::kStopped) ? kStop : kUnseen,
                    run.ended_ms);
            }
        }
        std::string svg;
        for (const auto& entry : groups) {
            svg += Mark(entry.first.second, entry.second.x, Y(0), entry.second.times);
        }
        return svg;
    }

  private:
    // These are the indices into Mark's class, shape and text tables, in that order.
    enum { kStart, kStop, kUnseen };

    // Labels far enough apart that none runs into the next.
    size_t LabelEvery() const {
        if (periods() == 0) {
            return 1;
        }
        // Uses the length of the first period's label for all of them. Example: an 80 px label on
        // slots of about 23 px gives every 4th period a label.
        const double label =
            static_cast<double>(
                PeriodLabel(report_.period_starts[0], report_.options.step).size()) *
                kLabelCharWidth +
            kLabelRoom;
        // Needs periods() of at least 1, which the check above ensures. X(1) then exists even when
        // there is only one period.
        const double slot = X(1) - X(0);
        return std::max<size_t>(1, static_cast<size_t>(std::ceil(label / slot)));
    }

    // Gives the same index as At. Called only for moments that At has placed inside the range.
    size_t Slot(int64_t ms) const {
        const auto& starts = report_.period_starts;
        return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), ms) -
                                   starts.begin() - 1);
    }

    int64_t End(size_t i) const {
        // The last period ends where the range ends.
        return i + 1 < periods() ? report_.period_starts[i + 1] : report_.options.to_ms;
    }

    // Unlike At, this takes the period as given, so bounds inside it map to positions within its
    // slot.
    double XIn(size_t i, int64_t ms) const {
        const int64_t start = report_.period_starts[i];
        return X(i) + (X(i + 1) - X(i)) * static_cast<double>(ms - start) /
                          static_cast<double>(std::max<int64_t>(1, End(i) - start));
    }

    // The parts of period `i` up to now that no watch of `server` covered, as x ranges.
    std::vector<std::pair<double, double>> Unwatched(const std::string& server, size_t i) const {
        const int64_t start = report_.period_starts[i];
        // Time after now has not passed yet and is not hatched as unwatched.
        const int64_t end = std::min(End(i), report_.options.now_ms);
        std::vector<std::pair<double, double>> parts;
        int64_t from = start;
        // Walks the watches in the order the report holds them, by server and then time, moving
        // `from` past each covered stretch. Example: period 0–100, now 80, watches 10–30 and 50–90
        // give parts 0–10 and 30–50, and nothing after 90.
        for (const WatchedSpan& span : report_.watched) {
            if (span.server != server || span.to_ms <= from || span.from_ms >= end) {
                continue;
            }
            if (span.from_ms > from) {
                parts.emplace_back(XIn(i, from), XIn(i, span.from_ms));
            }
            // max keeps `from` from moving back when a watch ends inside one already passed.
            from = std::max(from, span.to_ms);
        }
        if (from < end) {
            parts.emplace_back(XIn(i, from), XIn(i, end));
        }
        return parts;
    }

    std::string Band(const char* css, double x1, double x2, const std::string& title) const {
        // A band is at least 0.5 px wide, so a very short unwatched stretch still shows. It spans
        // the full plot height.
        return std::string("<rect class=\"") + css + "\" x=\"" + Num(x1) + "\" y=\"" + Num(kTop) +
               "\" width=\"" + Num(std::max(x2 - x1, 0.5)) + "\" height=\"" + Num(Y(0) - kTop) +
               "\"><title>" + HtmlText(title) + "</title></rect>";
    }

    static std::string Line(const char* css, double x1, double y1, double x2, double y2) {
        return std::string("<line class=\"") + css + "\" x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) +
               "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\"/>";
    }
    // A start points up from below the axis, a stop down onto it from above, so that a stop
    // and the start an hour later both show on a month's axis. An end nobody saw is hollow
    // and higher: the server did not stop there; the watch ended.
    static std::string Mark(int kind, double x, double bottom, const std::vector<int64_t>& times) {
        static const char* const kCss[] = {"run-start", "run-stop", "run-unseen"};
        // Each path starts at (x, axis). A start's triangle sits below the axis with its tip on
        // it. A stop's sits above, pointing down. An unseen end first moves up 10 px, then draws a
        // triangle like a stop's.
        static const char* const kShape[] = {" l-4 8 h8 z", " l-4 -8 h8 z", " m0 -10 l-4 -8 h8 z"};
        static const char* const kWhat[] = {
            "the server started", "the server stopped",
            "the run's end was not seen (no collector watched from here; the server may have "
            "stopped or started again later)"};
        std::string title = kWhat[kind];
        if (times.size() > 1) {
            title += " " + std::to_string(times.size()) + " times:";
        }
        for (size_t t = 0; t < times.size(); ++t) {
            title += (t == 0 ? " " : ", ") + LocalStamp(times[t]);
        }
        std::string svg = std::string("<path class=\"") + kCss[kind] + "\" data-count=\"" +
                          std::to_string(times.size()) + "\" d=\"M" + Num(x) + " " + Num(bottom) +
                          kShape[kind] + "\"><title>" + HtmlText(title) + "</title></path>";
        if (times.size() > 1) {
            // Places the count beside its triangle: below the axis for a start, and above the
            // triangle for the two others.
            const double y = kind == kStart ? bottom + 18 : bottom - (kind == kStop ? 11 : 21);
            svg += "<text class=\"mark-count\" x=\"" + Num(x + 5) + "\" y=\"" + Num(y) + "\">" +
                   std::to_string(times.size()) + "</text>";
        }
        return svg;
    }

    const Report& report_;
    double top_;
};

std::string Open(const char* chart, const ModelReport& model, const std::string& label) {
    // data-chart and data-model tag each chart with its kind and with server/model.
    return "<svg data-chart=\"" + std::string(chart) + "\" data-model=\"" +
           HtmlText(model.server + "/" + model.model) + "\" role=\"img\" aria-label=\"" +
           HtmlText(label) + "\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kHeight) +
           "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) +
           "\" xmlns=\"http://www.w3.org/2000/svg\">";
}

// A step line through the periods with data; a period without data breaks it.
std::string StepPath(const Frame& frame, const ModelReport& model,
                     const std::vector<double>& values) {
    // Each period with data draws a flat segment across its slot at its value. Joining the
    // segments with L adds the vertical risers between them. A period without data ends the line,
    // and the next segment starts with M.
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
    // substr drops the leading space. With no data at all, a bare move keeps the d attribute from
    // being empty.
    return path.empty() ? "M0 0" : path.substr(1);
}

// The key's swatch of the hatching.
const char kHatch[] = "repeating-linear-gradient(45deg,#a3abba 0 2px,#f4f5f8 2px 5px)";

// The swatch takes a CSS background, so the hatch gradient can be used here just like a plain
// colour.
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
    // Example: with a peak of 3 the limit is max(12, 10) = 12, so 40 seats are named in the
    // caption and not drawn.
    const bool seats_drawn = seats <= std::max(highest * 4, 10.0);
    // The 10% headroom keeps the highest line below the top edge. Example: peak 6 and 8 seats give
    // 8.8, which NiceTop raises to 10.
    const Frame frame(report, NiceTop(std::max(highest, seats_drawn ? seats : 0) * 1.1));
    std::string svg = Open("use", model, "seats in use per period: " + model.model) +
                      frame.NoData(model) + frame.Axes("seats in use");
    if (seats_drawn) {
        svg += "<line class=\"seat-line\" x1=\"" + Num(kLeft) + "\" y1=\"" + Num(frame.Y(seats)) +
               "\" x2=\"" + Num(kWidth - kRight) + "\" y2=\"" + Num(frame.Y(seats)) + "\"/>";
    }
    // The average is drawn before the peak, so the solid peak line lies on top where the two meet.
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
           Key(kHatch, "no data") + Key("#2b8a3e", "server started") + Key("#c92a2a", "stopped") +
           Key("#e67700", "end not seen") + "</figcaption></figure>";
}

// Per period, the peak in use and the refusals side by side; the refusals by a seat policy
// beside them where there were any in the range.
std::string BarChart(const Report& report, const ModelReport& model) {
    // Starts at 1, so a range with no use or refusals still gets an axis topped at 1.
    double highest = 1;
    for (const PeriodFigures& figures : model.periods) {
        highest = std::max({highest, static_cast<double>(figures.peak),
                            static_cast<double>(figures.refused),
                            static_cast<double>(figures.refused_by_policy)});
    }
    // Decided over the whole range: once any period has a policy refusal, every period gets a
    // third bar, zero-high where it had none.
    const bool policy = model.total.refused_by_policy > 0;
    const Frame frame(report, NiceTop(highest));
    std::string svg = Open("bars", model, "peak in use and refusals per period: " + model.model) +
                      frame.NoData(model) + frame.Axes("seats, refusals");
    const double slot = frame.X(1) - frame.X(0);
    // Three bars take 78% of a slot and two take 76%. Starting 10% in, either set leaves a gap
    // before the next slot. Very narrow slots still get 0.5 px bars.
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
        // Bars stand side by side in the order peak, refused, policy. Each rises from the axis to
        // its value, clamped at the top.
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
           Key(kHatch, "no data") + Key("#2b8a3e", "server started") + Key("#c92a2a", "stopped") +
           Key("#e67700", "end not seen") + "</figcaption></figure>";
}

namespace {

// The colour of a share of the seats in use, from pale (none) to dark (all).
std::string HeatColour(double share) {
    // Share 0 gives rgb(243,245,248) and share 1 gives rgb(47,111,219). Shares between them mix
    // the two in proportion, and the int casts truncate.
    return qav::Format("rgb(%d,%d,%d)", static_cast<int>(243 - share * 196),
                       static_cast<int>(245 - share * 134), static_cast<int>(248 - share * 29));
}

}  // namespace

// Average use by hour of the day (across) and day of the week (down), as a share of the seats.
std::string HeatMap(const ModelReport& model) {
    // The rows follow the order of `heat`, Monday first.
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
    // Shares are of the seat count. Without one, they are of the highest average, so the busiest
    // hour shows as full.
    const double scale =
        model.seats > 0 ? static_cast<double>(model.seats) : std::max(highest, 1.0);
    // Example: 24 cells of 22 px after the 40 px day labels gives a width of 572. The key starts
    // at 18 + 154 + 14 = 186, so the height is 216.
    const double width = left + 24 * cell + 4;
    const double key_top = top + 7 * cell + 14;
    const double height = key_top + 30;
    std::string svg = "<svg data-chart=\"heat\" data-model=\"" +
                      HtmlText(model.server + "/" + model.model) +
                      "\" role=\"img\" aria-label=\"use by hour and weekday\" width=\"" +
                      Num(width) + "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(width) +
                      " " + Num(height) + "\" xmlns=\"http://www.w3.org/2000/svg\">";
    // The hour labels go above every third column.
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
            // -1 marks an hour that was never watched. It is hatched rather than coloured as no
            // use.
            if (value < 0) {
                svg += "<rect class=\"heat-none\" " + place + "><title>" + when +
                       "no data</title></rect>";
                continue;
            }
            // A share above 1, from use over the seat count, is capped so the colour stays within
            // the scale. The hover title still shows the true average.
            const double share = std::min(1.0, value / scale);
            svg += "<rect class=\"heat-cell\" " + place + " fill=\"" + HeatColour(share) +
                   "\"><title>" + when + qav::Format("%.2f", value) + " in use on average (" +
                   Percent(share) + ")</title></rect>";
        }
    }
    // The key: five shares of the seats from none to all, and the colour of no data.
    for (int step = 0; step <= 4; ++step) {
        // The swatches stand 52 px apart, for 0%, 25%, 50%, 75% and 100%. The no-data swatch takes
        // the sixth place after them.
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
