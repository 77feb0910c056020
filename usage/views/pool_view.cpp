/*
 * Writes a seat pool's figures for `now`, either as a fixed-width table for people or as a JSON
 * object for scripts. It can also append that object to `now`'s own JSON document. The table names
 * servers through a lease-to-label map built from the pool's server records. A holding whose lease
 * has no record falls back to "lease " and the lease. The JSON keeps labels and leases as they
 * are, and keys holdings by lease and by address.
 */
#include "usage/views/pool_view.h"

#include <map>

#include "common/text.h"
#include "usage/utf8.h"
#include "usage/views/outputs.h"
#include "usage/views/terminal_text.h"

namespace usage {
namespace {

// Servers are shown by their label; one whose record is gone (its holdings still there for a
// moment) by its lease.
std::map<std::string, std::string> Labels(const pool::PoolFigures& figures) {
    std::map<std::string, std::string> labels;
    for (const pool::PoolServerFigures& server : figures.servers) {
        // A server whose label is empty is shown as "lease " followed by its lease.
        labels[server.lease] = server.label.empty() ? "lease " + server.lease : server.label;
    }
    return labels;
}

int64_t Free(const pool::PoolModelFigures& model) {
    // Free seats never go below zero. With 3 seats and 5 held, the result is 0, not -2.
    return model.seats > model.held ? model.seats - model.held : 0;
}

}  // namespace

std::string PoolTable(const std::string& pool_name, const pool::PoolFigures& figures) {
    // The labels are built from the server records, so a lease that only appears in a model's
    // holdings is not in the map. The lookup below handles that case itself.
    const auto labels = Labels(figures);
    std::string out = "\nSeat pool " + ForTerminal(pool_name) + " (etcd revision " +
                      std::to_string(figures.revision) +
                      "): " + std::to_string(figures.servers.size()) + " servers\n";
    out += qav::Format("%-40s %8s\n", "server", "held");
    for (const pool::PoolServerFigures& server : figures.servers) {
        // Every listed server's lease was put in the map by Labels, so `at` finds it here.
        out += qav::Format("%-40s %8lld\n", ForTerminal(labels.at(server.lease)).c_str(),
                           static_cast<long long>(server.held));
    }
    out +=
        qav::Format("\n%-20s %8s %8s %8s  %s\n", "model", "seats", "held", "free", "held through");
    for (const pool::PoolModelFigures& model : figures.models) {
        std::string through;
        for (const pool::PoolHolding& holding : model.held_by) {
            // A holding whose server record is gone is labelled by its lease.
            const auto label = labels.find(holding.lease);
            through +=
                (through.empty() ? "" : ", ") +
                ForTerminal(label == labels.end() ? "lease " + holding.lease : label->second) +
                " " + std::to_string(holding.seats);
        }
        out += qav::Format(
            "%-20s %8lld %8lld %8lld  %s%s\n", ForTerminal(ShownName(model.name)).c_str(),
            static_cast<long long>(model.seats), static_cast<long long>(model.held),
            static_cast<long long>(Free(model)), through.empty() ? "-" : through.c_str(),
            model.differ ? " (the servers' files differ; the smallest count holds)" : "");
    }
    return out;
}

std::string WithPoolJson(std::string now_json, const std::string& pool_json) {
    // Everything from the last `}` onward is cut away, along with the spaces and newlines in front
    // of it. For example, "{\n  \"a\": 1\n}\n" becomes "{\n  \"a\": 1". The "pool" member and a
    // new closing brace are then added.
    now_json.erase(now_json.find_last_not_of(" \n", now_json.find_last_of('}') - 1) + 1);
    return now_json + ",\n  \"pool\": " + (pool_json.empty() ? "null" : pool_json) + "\n}\n";
}

std::string PoolJson(const std::string& pool_name, const pool::PoolFigures& figures) {
    const auto labels = Labels(figures);
    std::string out = "{\"name\": " + JsonString(pool_name) +
                      ", \"revision\": " + std::to_string(figures.revision) + ", \"servers\": [";
    for (size_t i = 0; i < figures.servers.size(); ++i) {
        const pool::PoolServerFigures& server = figures.servers[i];
        // Unlike the table, the label is written as it is, even when empty, and the lease is given
        // beside it.
        out += std::string(i ? ", " : "") + "{\"label\": " + JsonString(server.label) +
               ", \"lease\": " + JsonString(server.lease) +
               ", \"held\": " + std::to_string(server.held) + "}";
    }
    out += "], \"models\": [";
    for (size_t i = 0; i < figures.models.size(); ++i) {
        const pool::PoolModelFigures& model = figures.models[i];
        out += std::string(i ? ", " : "") + "{\"name\": " + JsonString(ShownName(model.name)) +
               ", \"seats\": " + std::to_string(model.seats) +
               ", \"counts_differ\": " + (model.differ ? "true" : "false") +
               ", \"held\": " + std::to_string(model.held) +
               ", \"free\": " + std::to_string(Free(model)) + ", \"held_through\": {";
        // "held_through" maps each lease to the seats held through it.
        for (size_t h = 0; h < model.held_by.size(); ++h) {
            out += std::string(h ? ", " : "") + JsonString(model.held_by[h].lease) + ": " +
                   std::to_string(model.held_by[h].seats);
        }
        out += "}, \"held_by_address\": {";
        // "held_by_address" maps each client address to the seats it holds.
        for (size_t a = 0; a < model.held_by_address.size(); ++a) {
            out += std::string(a ? ", " : "") + JsonString(model.held_by_address[a].address) +
                   ": " + std::to_string(model.held_by_address[a].seats);
        }
        out += "}}";
    }
    return out + "]}";
}

}  // namespace usage
