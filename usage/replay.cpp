#include "usage/replay.h"

#include <algorithm>

namespace usage {

void SeatReplay::Start(const std::vector<BlockModel>& models) {
    models_.clear();
    index_.clear();
    clients_.clear();
    unknown_name_ = 0;
    no_command_ = 0;
    for (const BlockModel& model : models) {
        // The server keeps the first record of a name; a later one never answers.
        if (index_.emplace(model.name, static_cast<int>(models_.size())).second) {
            ModelUsage usage;
            usage.name = model.name;
            usage.seats = model.seats;
            models_.push_back(std::move(usage));
        }
    }
}

ClientUsage& SeatReplay::Client(std::string_view address) {
    auto found = clients_.find(std::string(address));
    if (found == clients_.end()) {
        found = clients_.emplace(std::string(address), ClientUsage{}).first;
        found->second.address.assign(address);
        found->second.held.assign(models_.size(), 0);
    }
    return found->second;
}

Applied SeatReplay::Apply(const RequestLine& request) {
    Applied applied;
    ClientUsage& client = Client(request.address);
    ++client.requests;
    if (request.command == Command::kNone) {
        ++no_command_;
        return applied;
    }
    const auto found = index_.find(std::string(request.model));
    if (found == index_.end()) {
        ++unknown_name_;
        applied.outcome = Outcome::kUnknownName;
        return applied;
    }
    applied.model = found->second;
    ModelUsage& model = models_[found->second];
    int64_t& held = client.held[found->second];
    if (request.command == Command::kTake) {
        if (request.success) {
            applied.outcome = Outcome::kTook;
            ++model.taken;
            ++model.in_use;
            ++held;
            model.peak = std::max(model.peak, model.in_use);
        } else {
            applied.outcome = Outcome::kRefused;
            ++model.refused;
            ++client.refusals;
        }
    } else if (request.success) {
        applied.outcome = Outcome::kGaveBack;
        ++model.given_back;
        // The server never gives back more than it handed out; a log that says so is
        // damaged, and the count stays at zero rather than going below it.
        model.in_use = std::max<int64_t>(0, model.in_use - 1);
        --held;  // a client may give back a seat that another address took
    } else {
        applied.outcome = Outcome::kGiveBackRefused;
        ++model.give_back_refused;
    }
    applied.in_use = model.in_use;
    applied.held = held;
    return applied;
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
