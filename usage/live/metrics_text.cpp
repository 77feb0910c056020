/*
 * Turns a live snapshot and the exporter's own counters into the Prometheus text format.
 * MetricsText builds the model labels once, then writes the per-model families from a fixed table,
 * the per-client families when asked, the single-valued run figures, and the seat pool's families
 * when a pool is watched. Families appends every line to one caller-owned string and writes each
 * family's HELP and TYPE before its samples, so each family's samples stay together as the format
 * requires. ExporterMetricsText writes a second text the same way, for figures that change with
 * every scrape.
 */
#include "usage/live/metrics_text.h"

#include "common/text.h"
#include "usage/utf8.h"

namespace usage {
namespace {

class Families {
  public:
    // Holds a reference to the caller's string and appends to it, so that string must outlive the
    // writer; every line it writes ends in a line feed.
    explicit Families(std::string& out) : out_(out) {}

    // Help and type of a family; its samples follow.
    void Family(const char* name, const char* type, const char* help) {
        // Writes two lines: Family("x_total", "counter", "Hits.") gives "# HELP x_total Hits."
        // then "# TYPE x_total counter"; the help goes in unescaped, so it must hold no line feed.
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // `labels` as they stand between the braces ("" for none).
    void Sample(const char* name, const std::string& labels, int64_t value) {
        // Sample("x_total", "model=\"a\"", 3) appends x_total{model="a"} 3; with empty labels the
        // braces are left out, giving x_total 3.
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += std::to_string(value);
        out_ += '\n';
    }

    // A family with one unlabelled sample.
    void Single(const char* name, const char* type, const char* help, int64_t value) {
        Family(name, type, help);
        Sample(name, "", value);
    }

  private:
    std::string& out_;
};

// Only the value goes through LabelValue; the key is written as given, so it must already be a
// valid label name.
std::string Label(const char* key, const std::string& value) {
    return std::string(key) + "=\"" + LabelValue(value) + "\"";
}

// One series of a model family: the labels after the model's ("" for none) and its value.
struct ModelSeries {
    // Appended straight after the model's label, so a non-empty value must start with a comma.
    const char* labels;
    // A plain function pointer, so the lambdas in the table must capture nothing; a null pointer
    // marks an unused slot.
    int64_t (*value)(const NowSummary& now, const ModelUsage& model);
};

// One metric family with up to three series per model.
struct ModelFamily {
    const char* name;
    const char* type;
    const char* help;
    bool needs_seats;       // shown only for models whose seat count is known
    ModelSeries series[3];  // the unused at the end without a value
};

// The order of this table is the order of the per-model families in the scrape. An entry giving
// fewer than three series leaves the rest value-initialized, with a null value, which
// ModelFamilies skips.
const ModelFamily kModelFamilies[] = {
    {"qavlin_model_seats",
     "gauge",
     "Seats of the model in the server's table.",
     true,
     {{"", [](const NowSummary&, const ModelUsage& m) { return static_cast<int64_t>(m.seats); }}}},
    {"qavlin_model_seats_in_use",
     "gauge",
     "Seats of the model in use now (none while the service is stopped).",
     false,
     {{"", [](const NowSummary&, const ModelUsage& m) { return m.in_use; }}}},
    {"qavlin_model_seats_free",
     "gauge",
     "Seats of the model free now (none while the service is stopped).",
     true,
     {{"", SeatsFree}}},
    {"qavlin_model_seats_peak",
     "gauge",
     "The most seats of the model in use at once since the server started.",
     false,
     {{"", [](const NowSummary&, const ModelUsage& m) { return m.peak; }}}},
    {"qavlin_model_seats_taken_total",
     "counter",
     "Seats of the model taken since the server started.",
     false,
     {{"", [](const NowSummary&, const ModelUsage& m) { return m.taken; }}}},
    {"qavlin_model_takes_refused_total",
     "counter",
     "Takes of a seat of the model refused since the server started, by reason: "
     "no_seat (every seat was in use), policy (the seat policy refused it) or pool (the "
     "seat pool the server takes its seats from refused it, or could not be reached).",
     false,
     {{",reason=\"no_seat\"", [](const NowSummary&, const ModelUsage& m) { return m.refused; }},
      {",reason=\"policy\"",
       [](const NowSummary&, const ModelUsage& m) { return m.refused_by_policy; }},
      {",reason=\"pool\"",
       [](const NowSummary&, const ModelUsage& m) { return m.refused_by_pool; }}}},
    {"qavlin_model_seats_given_back_total",
     "counter",
     "Seats of the model given back since the server started.",
     false,
     {{"", [](const NowSummary&, const ModelUsage& m) { return m.given_back; }}}},
    {"qavlin_model_give_backs_refused_total",
     "counter",
     "Give-backs of the model refused since the server started: none was in use.",
     false,
     {{"", [](const NowSummary&, const ModelUsage& m) { return m.give_back_refused; }}}},
};

// Walks families outside and models inside, so each family's samples follow its HELP and TYPE
// together. labels[i] must be the label of models[i], which holds because MetricsText builds the
// labels from the same list in the same order.
void ModelFamilies(Families& out, const NowSummary& now, const std::vector<std::string>& labels) {
    const std::vector<ModelUsage>& models = now.replay.models();
    for (const ModelFamily& family : kModelFamilies) {
        out.Family(family.name, family.type, family.help);
        for (size_t i = 0; i < models.size(); ++i) {
            // A family that needs seat counts still gets its HELP and TYPE even when every model
            // is skipped here, leaving it without samples.
            if (family.needs_seats && !models[i].seats_known) {
                continue;
            }
            for (const ModelSeries& series : family.series) {
                if (series.value != nullptr) {
                    // For example model="a" plus ,reason="policy" gives model="a",reason="policy";
                    // the refusal family yields three samples per model.
                    out.Sample(family.name, labels[i] + series.labels,
                               series.value(now, models[i]));
                }
            }
        }
    }
}

// Two families, each walking the same client list: seats held per client and model, then refusals
// per client.
void ClientFamilies(Families& out, const SeatReplay& replay,
                    const std::vector<std::string>& model_labels) {
    // Taken once, so both families see the same clients.
    const std::vector<ClientUsage> clients = replay.Clients();
    out.Family("qavlin_client_seats_held", "gauge",
               "Seats of the model the client address holds now: taken less given back.");
    for (const ClientUsage& client : clients) {
        const std::string address = Label("address", client.address);
        for (const HeldSeats& held : client.held) {
            // Zero holdings are left out, so a client holding nothing has no seats_held series;
            // its refusals sample below is still written, even at zero.
            if (held.seats > 0) {
                out.Sample("qavlin_client_seats_held",
                           address + "," + model_labels[static_cast<size_t>(held.model)],
                           held.seats);
            }
        }
    }
    out.Family("qavlin_client_refusals_total", "counter",
               "Requests of the client address refused since the server started, whatever "
               "the reason.");
    for (const ClientUsage& client : clients) {
        out.Sample("qavlin_client_refusals_total", Label("address", client.address),
                   client.refusals);
    }
}

// Only with a seat pool: what etcd holds of it, and what this exporter saw leave it.
void PoolFamilies(Families& out, const PoolState& watched) {
    // Every pool series carries the pool's name label; the per-server and per-model ones add a
    // second label after a comma.
    const std::string name = Label("pool", watched.name);
    out.Family("qavlin_pool_reachable", "gauge",
               "1 when the seat pool's etcd answered the last read, 0 when no member answered "
               "in time.");
    // These three families are written even before the first successful read, since they come from
    // the watcher's own counts.
    out.Sample("qavlin_pool_reachable", name, watched.reachable ? 1 : 0);
    out.Family("qavlin_pool_servers_left_holding_seats_total", "counter",
               "Servers seen to leave the seat pool while they held seats (their lease expired, "
               "or they stopped): their seats went back to the pool.");
    out.Sample("qavlin_pool_servers_left_holding_seats_total", name, watched.servers_left_holding);
    out.Family("qavlin_pool_seats_freed_by_leaving_total", "counter",
               "Seats that went back to the seat pool with the servers that left it holding them.");
    out.Sample("qavlin_pool_seats_freed_by_leaving_total", name, watched.seats_freed_by_leaving);
    if (watched.read_ms < 0) {
        return;  // never read: its figures are unknown, not none
    }
    const pool::PoolFigures& figures = watched.figures;
    out.Family("qavlin_pool_servers", "gauge",
               "Servers in the seat pool: those whose lease lives.");
    out.Sample("qavlin_pool_servers", name, static_cast<int64_t>(figures.servers.size()));
    out.Family("qavlin_pool_server_seats_held", "gauge",
               "Seats of every model held through the server, by its label (computer:port).");
    for (const pool::PoolServerFigures& server : figures.servers) {
        // A server with an empty label is named by its lease instead, so no series gets an empty
        // server label.
        out.Sample("qavlin_pool_server_seats_held",
                   name + "," + Label("server", server.label.empty() ? server.lease : server.label),
                   server.held);
    }
    out.Family("qavlin_pool_model_seats", "gauge",
               "Seats of the model in the seat pool: the smallest of its servers' counts.");
    for (const pool::PoolModelFigures& model : figures.models) {
        out.Sample("qavlin_pool_model_seats", name + "," + Label("model", model.name), model.seats);
    }
    out.Family("qavlin_pool_model_seats_held", "gauge",
               "Seats of the model held through the seat pool, by every server.");
    for (const pool::PoolModelFigures& model : figures.models) {
        out.Sample("qavlin_pool_model_seats_held", name + "," + Label("model", model.name),
                   model.held);
    }
}

}  // namespace

std::string LabelValue(const std::string& text) {
    // Escaping is applied to the text ShownName returns, not to the raw input.
    const std::string shown = ShownName(text);
    std::string out;
    out.reserve(shown.size());
    for (const char c : shown) {
        // Each backslash and double quote gets a backslash before it: a"b becomes a\"b, and a\b
        // becomes a\\b.
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;  // a shown name holds no line feed
    }
    return out;
}

// The model labels are built once here and shared by the model and client families, so a model's
// label text is the same in both.
std::string MetricsText(const LiveSnapshot& snapshot, bool per_address) {
    const NowSummary& now = snapshot.now;
    const std::vector<ModelUsage>& models = now.replay.models();
    std::vector<std::string> labels;
    labels.reserve(models.size());
    for (const ModelUsage& model : models) {
        labels.push_back(Label("model", model.name));
    }
    std::string text;
    // Only a capacity estimate to limit reallocation, 256 bytes per model plus 4096 for the rest;
    // the text may grow past it.
    text.reserve(256 * models.size() + 4096);
    Families out(text);
    ModelFamilies(out, now, labels);
    if (per_address) {
        // Per-address families only when asked, since each client address becomes series of its
        // own.
        ClientFamilies(out, now.replay, labels);
    }
    out.Single("qavlin_requests_total", "counter", "Requests the server logged since it started.",
               now.requests);
    out.Single("qavlin_requests_unknown_name_total", "counter",
               "Requests since the start for a name the server's table does not hold.",
               now.replay.unknown_name_requests());
    out.Single("qavlin_requests_without_command_total", "counter",
               "Requests since the start without a command word.",
               now.replay.requests_without_command());
    out.Single("qavlin_log_lines_not_understood_total", "counter",
               "Lines of the log since the start that fit no layout of the activity log.",
               now.not_understood);
    // A negative start time leaves the gauge out instead of writing a negative value.
    if (snapshot.run_started_s >= 0) {
        out.Single("qavlin_server_start_time_seconds", "gauge",
                   "When the server's current run started, in seconds since 1970.",
                   snapshot.run_started_s);
    }
    // An unknown service state leaves the gauge out; only running gives 1, and every other known
    // state gives 0.
    if (now.service.state != ServiceState::kUnknown) {
        out.Single("qavlin_service_running", "gauge",
                   "1 while the seat service runs, 0 while it is stopped or not installed.",
                   now.service.state == ServiceState::kRunning ? 1 : 0);
    }
    out.Single("qavlin_log_readable", "gauge",
               "1 when the activity log could be read at the last look, 0 when it is missing, "
               "cannot be read or is not an activity log.",
               snapshot.log_readable ? 1 : 0);
    out.Single("qavlin_log_read_bytes", "gauge", "Bytes of the activity log read so far.",
               static_cast<int64_t>(snapshot.log_bytes_read));
    // Pool families only when a watcher's state is attached to the snapshot.
    if (snapshot.pool) {
        PoolFamilies(out, *snapshot.pool);
    }
    return text;
}

// Built separately from MetricsText because these figures change with every scrape; the build-info
// family is a constant 1 that carries the version as its label.
std::string ExporterMetricsText(const ExporterFigures& figures) {
    std::string text;
    Families out(text);
    out.Family("qavlin_exporter_build_info", "gauge", "The exporter's version, as a label.");
    out.Sample("qavlin_exporter_build_info", Label("version", figures.version), 1);
    out.Single("qavlin_exporter_start_time_seconds", "gauge",
               "When the exporter started, in seconds since 1970.", figures.started_s);
    out.Single("qavlin_exporter_scrapes_total", "counter", "Scrapes of the metrics answered.",
               figures.scrapes);
    out.Single("qavlin_exporter_http_requests_total", "counter",
               "HTTP requests answered, on every route.", figures.http_requests);
    out.Family("qavlin_exporter_connections_refused_total", "counter",
               "Connections closed unanswered, by reason: not_allowed (the address may not "
               "connect) or busy (too many connections, in all or from the address).");
    // These labels stand alone, so they start without a comma.
    out.Sample("qavlin_exporter_connections_refused_total", "reason=\"not_allowed\"",
               figures.refused_not_allowed);
    out.Sample("qavlin_exporter_connections_refused_total", "reason=\"busy\"",
               figures.refused_busy);
    out.Single("qavlin_exporter_connections_timed_out_total", "counter",
               "Connections closed at their time limit before their request arrived.",
               figures.timed_out);
    out.Single("qavlin_exporter_connections_waiting", "gauge",
               "Connections open now that have not sent their request yet.",
               figures.connections_waiting);
    out.Single("qavlin_exporter_connections_open", "gauge", "Connections being answered now.",
               figures.connections_open);
    out.Single("qavlin_exporter_log_polls_total", "counter", "Looks at the activity log.",
               figures.log_polls);
    out.Family("qavlin_exporter_last_poll_timestamp_seconds", "gauge",
               "When the exporter last looked at the activity log, in seconds since 1970.");
    // Written directly rather than through Sample, which takes only whole numbers: milliseconds
    // become seconds with three decimals, so 12345 ms gives 12.345.
    text += "qavlin_exporter_last_poll_timestamp_seconds " +
            qav::Format("%.3f", static_cast<double>(figures.last_poll_ms) / 1000.0) + "\n";
    return text;
}

}  // namespace usage
