/*
 * Reads all of a pool's servers, seat counts and holdings in one etcd transaction of three prefix
 * ranges, then folds the result into PoolFigures. Servers are gathered in a map keyed by lease and
 * models in a map keyed by decoded name, so the output comes out ordered. Holdings add up per
 * model, per server and per client address. Servers are then sorted again, by label first and then
 * by lease.
 */
#include "pool/pool_reader.h"

#include <algorithm>
#include <map>

#include "pool/etcd_wire.h"
#include "pool/pool_keys.h"

namespace pool {
namespace {

// Splits a seat count's "MODELHEX/LEASE" into the model's name and the lease; false for a
// key of another form, which is left out.
bool ModelKey(const std::string& rest, std::string& model, std::string& lease) {
    const size_t slash = rest.find('/');
    // Exactly one slash, between the model's hex and the lease.
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) {
        return false;
    }
    lease = rest.substr(slash + 1);
    return !lease.empty() && FromHex(rest.substr(0, slash), model);
}

}  // namespace

PoolReader::PoolReader(const PoolSetting& setting, Timing timing)
    : prefix_(PoolPrefix(setting.name)), client_(setting.endpoints, timing) {}

PoolRead PoolReader::Read(PoolFigures& figures) {
    const std::string parts[] = {prefix_ + "servers/", prefix_ + "seats/", prefix_ + "held/"};
    Txn txn;
    for (const std::string& part : parts) {
        txn.ops.push_back(Txn::Range(part, PrefixEnd(part)));
    }
    std::string body;
    if (client_.Post("/v3/kv/txn", TxnBody(txn), Repeat::kMay, body) != Posted::kAnswered) {
        return PoolRead::kUnreachable;
    }
    TxnAnswer answer;
    // One range per part is expected, in the order of `parts`.
    if (!ReadTxnAnswer(body, answer) || !answer.error.empty() || answer.ranges.size() != 3) {
        return PoolRead::kRefused;
    }
    // The figures are reset only after a good answer, so a failed read leaves the caller's figures
    // as they were.
    figures = PoolFigures{};
    figures.revision = answer.revision;
    std::map<std::string, PoolServerFigures> servers;
    for (const KeyValue& kv : answer.ranges[0]) {
        const std::string lease = kv.key.substr(parts[0].size());
        // A server's label is its record's value; its held count starts at zero and grows from the
        // holdings.
        servers[lease] = {lease, kv.value, 0};
    }
    std::map<std::string, PoolModelFigures> models;
    std::string name;
    std::string lease;
    for (const KeyValue& kv : answer.ranges[1]) {
        if (!ModelKey(kv.key.substr(parts[1].size()), name, lease)) {
            continue;
        }
        PoolModelFigures& model = models[name];
        const int64_t seats = SeatsOf(kv.value);
        // The first count seen sets the model's count; a later count that differs sets `differ`
        // and keeps the smaller one. Counts 10, 8 and 10 give seats 8 and differ true.
        if (model.name.empty()) {
            model.name = name;
            model.seats = seats;
        } else if (seats != model.seats) {
            model.differ = true;
            model.seats = std::min(model.seats, seats);
        }
    }
    std::string address;
    std::map<std::string, std::map<std::string, int64_t>> by_address;  // model, address: held
    for (const KeyValue& kv : answer.ranges[2]) {
        if (!SplitHeldKey(kv.key.substr(parts[2].size()), name, lease, address)) {
            continue;
        }
        // An unreadable holding counts as INT32_MAX here, so it is summed like any other holding.
        const int64_t held = HoldingOf(kv.value);
        // A holding can create a model that no server counts; that model's seats stay 0.
        PoolModelFigures& model = models[name];
        model.name = name;
        model.held += held;
        if (held > 0) {
            // One key per address and server: the server's share is their sum.
            if (model.held_by.empty() || model.held_by.back().lease != lease) {
                model.held_by.push_back({lease, 0});
            }
            model.held_by.back().seats += held;
            by_address[name][address] += held;
        }
        // A lease with no record still becomes a server, with an empty label.
        servers[lease].lease = lease;  // a holding outlives no lease, but may come first
        servers[lease].held += held;
    }
    for (const auto& model : by_address) {
        for (const auto& holder : model.second) {
            models[model.first].held_by_address.push_back({holder.first, holder.second});
        }
    }
    for (auto& each : servers) {
        figures.servers.push_back(std::move(each.second));
    }
    std::sort(figures.servers.begin(), figures.servers.end(),
              [](const PoolServerFigures& a, const PoolServerFigures& b) {
                  // Servers without a record have an empty label, so they sort first.
                  return a.label != b.label ? a.label < b.label : a.lease < b.lease;
              });
    for (auto& each : models) {
        figures.models.push_back(std::move(each.second));
    }
    return PoolRead::kRead;
}

}  // namespace pool
