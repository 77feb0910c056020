#include "usage/log/replay.h"

#include <algorithm>

#include "common/log_layout.h"
#include "usage/utf8.h"

namespace usage {
namespace {

bool ByModel(const HeldSeats& held, int model) {
    return held.model < model;
}

// The client's count of the model, made where it has none yet.
int64_t& HeldOf(ClientUsage& client, int model) {
    auto at = std::lower_bound(client.held.begin(), client.held.end(), model, ByModel);
    if (at == client.held.end() || at->model != model) {
        at = client.held.insert(at, HeldSeats{model, 0});
    }
    return at->seats;
}

}  // namespace

int64_t ClientUsage::Held(int model) const {
    const auto at = std::lower_bound(held.begin(), held.end(), model, ByModel);
    return at != held.end() && at->model == model ? at->seats : 0;
}

void SeatReplay::Start(const std::vector<BlockModel>& models) {
    StartWithoutTable();
    table_known_ = true;
    for (const BlockModel& model : models) {
        // Request lines show names as the log writes them (escaped, long ones cut), so the
        // table is looked up in that form.
        AddModel(qav::layout::LoggedName(model.name), model.name, model.seats, true);
    }
}

void SeatReplay::StartWithoutTable() {
    models_.clear();
    index_.clear();
    clients_.clear();
    unknown_name_ = 0;
    no_command_ = 0;
    table_known_ = false;
}

int SeatReplay::AddModel(const std::string& logged_name, const std::string& name, uint32_t seats,
                         bool seats_known) {
    // The server keeps the first record of a name; a later one never answers.
    const auto added = index_.emplace(logged_name, static_cast<int>(models_.size()));
    if (added.second) {
        ModelUsage usage;
        usage.name = name;
        usage.seats = seats;
        usage.seats_known = seats_known;
        models_.push_back(std::move(usage));
    }
    return added.first->second;
}

ClientUsage& SeatReplay::Client(std::string_view address) {
    auto found = clients_.find(std::string(address));
    if (found == clients_.end()) {
        found = clients_.emplace(std::string(address), ClientUsage{}).first;
        found->second.address.assign(address);
    }
    return found->second;
}

Applied SeatReplay::Apply(const RequestLine& request) {
    Applied applied;
    ClientUsage& client = Client(request.address);
    ++client.requests;
    // A client's refusals are every answer that refused it, whatever the reason.
    if (request.command == Command::kNone) {
        ++no_command_;
        ++client.refusals;
        return applied;
    }
    const std::string name(request.model);
    const auto found = index_.find(name);
    if (found != index_.end()) {
        applied.model = found->second;
    } else if (!table_known_ && request.success) {
        applied.model = AddModel(name, UnloggedName(name), 0, false);
    } else {
        ++unknown_name_;
        ++client.refusals;
        applied.outcome = Outcome::kUnknownName;
        return applied;
    }
    ModelUsage& model = models_[applied.model];
    int64_t& held = HeldOf(client, applied.model);
    if (request.command == Command::kTake) {
        if (request.success) {
            applied.outcome = Outcome::kTook;
            ++model.taken;
            ++model.in_use;
            ++held;
            model.peak = std::max(model.peak, model.in_use);
        } else {
            // The server refuses a take for want of a seat only when none is free: one
            // refused while the replay has a seat free was refused by its seat policy, or, in
            // a seat pool, by the pool. Its free count is read signed, so one above
            // 2147483647 (from a negative number in the file) never hands out a seat.
            const bool seat_free =
                model.seats_known &&
                static_cast<int32_t>(model.seats - static_cast<uint32_t>(model.in_use)) > 0;
            if (!seat_free) {
                applied.outcome = Outcome::kRefused;
                ++model.refused;
            } else if (pooled_) {
                applied.outcome = Outcome::kRefusedByPool;
                ++model.refused_by_pool;
            } else {
                applied.outcome = Outcome::kRefusedByPolicy;
                ++model.refused_by_policy;
            }
            ++client.refusals;
        }
    } else if (request.success) {
        applied.outcome = Outcome::kGaveBack;
        ++model.given_back;
        if (model.in_use > 0) {
            --model.in_use;
        } else if (model.seats_known && model.seats == UINT32_MAX) {
            // A model of 4294967295 seats (a count of -1 in its file) has them all free; a
            // give-back carries the server's free count past the top to 0, and from then on
            // it counts every one of them as in use.
            model.in_use = model.seats;
            model.peak = std::max(model.peak, model.in_use);
        }
        // Otherwise the log is damaged: the server never gives back more than it handed
        // out, and the count stays at zero rather than going below it.
        --held;  // a client may give back a seat that another address took
    } else {
        applied.outcome = Outcome::kGiveBackRefused;
        ++model.give_back_refused;
        ++client.refusals;
    }
    applied.in_use = model.in_use;
    applied.held = held;
    return applied;
}

bool SeatReplay::RestoreInUse(const std::string& model, int64_t in_use) {
    const auto found = index_.find(qav::layout::LoggedName(model));
    if (found == index_.end()) {
        return false;
    }
    ModelUsage& usage = models_[found->second];
    usage.in_use = in_use;
    usage.peak = std::max(usage.peak, in_use);
    return true;
}

bool SeatReplay::RestoreHeld(const std::string& client, const std::string& model, int64_t held) {
    const auto found = index_.find(qav::layout::LoggedName(model));
    if (found == index_.end()) {
        return false;
    }
    HeldOf(Client(client), found->second) = held;
    return true;
}

void SeatReplay::EndRun() {
    for (ModelUsage& model : models_) {
        model.in_use = 0;
    }
    for (auto& entry : clients_) {
        entry.second.held.clear();
    }
}

std::vector<ClientUsage> SeatReplay::Clients() const {
    std::vector<ClientUsage> clients;
    clients.reserve(clients_.size());
    for (const auto& entry : clients_) {
        clients.push_back(entry.second);
    }
    std::sort(clients.begin(), clients.end(),
              [](const ClientUsage& a, const ClientUsage& b) { return a.address < b.address; });
    return clients;
}

}  // namespace usage
