#include "usage/views/report_text.h"

#include "common/text.h"
#include "usage/views/outputs.h"
#include "usage/views/terminal_text.h"

namespace usage {
namespace {

std::string PeriodRow(const std::string& label, const PeriodFigures& f, int64_t seats) {
    return qav::Format("  %-18s %7lld %7lld %9.2f %7s %9lld %9lld %7s\n", label.c_str(),
                       static_cast<long long>(seats), static_cast<long long>(f.peak), f.Average(),
                       Percent(UseShare(f.Average(), seats)).c_str(),
                       static_cast<long long>(f.Requests()), static_cast<long long>(f.refused),
                       Percent(f.RefusalShare()).c_str());
}

// A text field of a CSV row: quoted when it holds a comma, a quote or a line end. A text that
// a spreadsheet would take for a formula (it begins with "=", "+", "-", "@", a tab or a
// carriage return) gets a leading "'" and is quoted, so that it is shown, never run.
std::string Field(const std::string& text) {
    const bool formula =
        !text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos;
    if (!formula && text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = formula ? "\"'" : "\"";
    for (char c : text) {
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
        out += qav::Format("  %-18s %7s %7s %9s %7s %9s %9s %7s\n", "period", "seats", "peak",
                           "average", "use", "requests", "refusals", "refused");
        for (const PeriodFigures& figures : model.periods) {
            out += PeriodRow(PeriodLabel(figures.start_ms, step), figures, model.seats);
        }
        out += PeriodRow("all", model.total, model.seats);
    }
    if (!report.clients.empty()) {
        out += qav::Format("\n%-20s %-20s %9s %9s  %s\n", "server", "client address", "requests",
                           "refusals", "most seats held");
        for (const ClientReport& client : report.clients) {
            std::string held;
            for (const auto& entry : client.peak_held) {
                held += (held.empty() ? "" : ", ") + ForTerminal(entry.first) + " " +
                        std::to_string(entry.second);
            }
            out += qav::Format(
                "%-20s %-20s %9lld %9lld  %s\n", ForTerminal(client.server).c_str(),
                ForTerminal(client.address).c_str(), static_cast<long long>(client.requests),
                static_cast<long long>(client.refusals), held.empty() ? "-" : held.c_str());
        }
    }
    out += "\nrequests for names no table holds: " + std::to_string(report.unknown_name_requests) +
           ", without a command word: " + std::to_string(report.requests_without_command) + "\n";
    return out;
}

std::string ReportCsv(const Report& report) {
    std::string out =
        "server,model,period,seats,peak_in_use,average_in_use,use_share,requests,taken,"
        "refusals,refusal_share,given_back,give_backs_refused\n";
    for (const ModelReport& model : report.models) {
        for (const PeriodFigures& f : model.periods) {
            const double use = model.seats > 0 ? f.Average() / static_cast<double>(model.seats) : 0;
            out += Field(model.server) + "," + Field(model.model) + "," +
                   PeriodLabel(f.start_ms, report.options.step) +
                   qav::Format(",%lld,%lld,%.3f,%.4f,%lld,%lld,%lld,%.4f,%lld,%lld\n",
                               static_cast<long long>(model.seats), static_cast<long long>(f.peak),
                               f.Average(), use, static_cast<long long>(f.Requests()),
                               static_cast<long long>(f.taken), static_cast<long long>(f.refused),
                               f.RefusalShare(), static_cast<long long>(f.given_back),
                               static_cast<long long>(f.give_back_refused));
        }
    }
    return out;
}

std::string ClientsCsv(const Report& report) {
    std::string out = "server,client,requests,refusals,model,peak_held\n";
    for (const ClientReport& client : report.clients) {
        const std::string head = Field(client.server) + "," + Field(client.address) + "," +
                                 std::to_string(client.requests) + "," +
                                 std::to_string(client.refusals) + ",";
        if (client.peak_held.empty()) {
            out += head + ",0\n";
        }
        for (const auto& entry : client.peak_held) {
            out += head + Field(entry.first) + "," + std::to_string(entry.second) + "\n";
        }
    }
    return out;
}

}  // namespace usage
