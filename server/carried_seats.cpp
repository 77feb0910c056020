#include "server/carried_seats.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/log_layout.h"
#include "config/lic_para.h"
#include "server/activity_log.h"
#include "server/logged_requests.h"
#include "server/policy_gate.h"

namespace {

// "CAE 2, CAM 1": seats by model, in the models' order.
std::string PerModel(const std::map<std::string, int64_t>& seats) {
    std::string text;
    for (const auto& model : seats) {
        text += (text.empty() ? "" : ", ") + model.first + " " + std::to_string(model.second);
    }
    return text;
}

// The holdings of a run, one request line of its log after another.
class HoldingCount {
  public:
    bool Request(const qav::layout::LoggedRequest& request) {
        if (!request.success || request.command == ' ') {
            return true;
        }
        std::string key(request.address);
        key.append(1, '\n').append(request.logged_name);
        auto found = place_.find(key);
        if (found == place_.end()) {
            if (request.command != qav::layout::kTake) {
                return true;  // a give-back by an address that held none here
            }
            found = place_.emplace(key, held_.size()).first;
            held_.push_back({std::string(request.address), std::string(request.logged_name), 0});
        }
        int64_t& seats = held_[found->second].seats;
        seats = request.command == qav::layout::kTake ? seats + 1 : std::max<int64_t>(0, seats - 1);
        return true;
    }
    logged::Visit Visitor() {
        return [this](const qav::layout::LoggedRequest& request) { return Request(request); };
    }
    std::vector<CarriedHolding> AboveNone() {
        std::vector<CarriedHolding> above_none;
        for (CarriedHolding& holding : held_) {
            if (holding.seats > 0) {
                above_none.push_back(std::move(holding));
            }
        }
        return above_none;
    }

  private:
    std::vector<CarriedHolding> held_;
    std::unordered_map<std::string, size_t> place_;  // address and name to a place in held_
};

// The holdings at the end of the log at `path`. False with `why` when it cannot be read.
bool HoldingsOfFile(const std::string& path, std::vector<CarriedHolding>& held, std::string& why) {
    HoldingCount count;
    if (!logged::ForEachRequest(path, count.Visitor(), why)) {
        return false;
    }
    held = count.AboveNone();
    return true;
}

}  // namespace

std::vector<CarriedHolding> HoldingsAtEnd(const std::string& text) {
    HoldingCount count;
    logged::RequestLines lines(count.Visitor());
    lines.Piece(text.data(), text.size());
    lines.End();
    return count.AboveNone();
}

void CarrySeats(CReadLicense& store, PolicyGate* policy,
                const std::function<void(const std::string& text)>& tell) {
    const std::string& previous = PreviousRunLog();
    if (previous.empty()) {
        tell(std::string(kCarrySeatsVar) +
             " asks to carry the seats held at the end of the run before, but this start kept "
             "no log of it (" +
             kLogKeepVar + " keeps none, or there was none): no seat is carried");
        return;
    }
    std::vector<CarriedHolding> held;
    std::string why;
    if (!HoldingsOfFile(previous, held, why)) {
        tell("the log of the run before, " + previous + ", cannot be read (" + why +
             "): no seat is carried");
        return;
    }
    // A take granted was of a name the table held, logged as LoggedName shows it.
    std::unordered_map<std::string, std::string> models;
    for (int i = 0; i < store.GetModelCount(); ++i) {
        std::string name;
        store.GetModelName(i, name);
        models.emplace(qav::layout::LoggedName(name), name);
    }
    std::map<std::string, int64_t> carried;
    std::map<std::string, int64_t> not_held;  // models the table no longer holds
    std::map<std::string, int64_t> no_seat;   // beyond the seats free
    int64_t in_all = 0;
    for (const CarriedHolding& holding : held) {
        const auto model = models.find(holding.model);
        if (model == models.end()) {
            not_held[holding.model] += holding.seats;
            continue;
        }
        for (int64_t seat = 0; seat < holding.seats; ++seat) {
            if (store.ApplySeat(model->second) <= 0) {
                no_seat[holding.model] += holding.seats - seat;
                break;
            }
            if (policy != nullptr) {
                policy->Took(holding.address, model->second);
            }
            WriteRequestLog(holding.address, model->second, qav::layout::kTake, true);
            ++carried[holding.model];
            ++in_all;
        }
    }
    std::string said = "carried " + std::to_string(in_all) +
                       " seats held at the end of the run before into this run, from " + previous +
                       (carried.empty() ? "" : ": " + PerModel(carried));
    if (!not_held.empty() || !no_seat.empty()) {
        said +=
            "; not carried: " +
            (not_held.empty() ? "" : PerModel(not_held) + " (the model file holds no such model)") +
            (not_held.empty() || no_seat.empty() ? "" : ", ") +
            (no_seat.empty() ? "" : PerModel(no_seat) + " (no seat free)");
    }
    tell(said);
}
