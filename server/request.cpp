#include "server/request.h"

#include "common/codec.h"
#include "common/log_layout.h"
#include "server/policy_gate.h"
#include "server/shared_seats.h"

namespace {

using qav::layout::kModelOffset;  // the command at 0, then ten bytes the server does not read

// A take of the server's own table: the policy, where one is in force, sees its free seats.
// A name the table does not hold is the store's to refuse; the policy is not asked.
int TakeHere(CReadLicense& store, const std::string& model, PolicyGate* policy,
             const std::string& address) {
    const bool allowed = policy == nullptr || store.FindModel(model) < 0 ||
                         policy->MayTake(address, model, store.GetAvailable(model));
    return allowed ? store.ApplySeat(model) : -1;
}

// A take decided by the seats shared with other servers, of a model this server's table
// holds; the policy sees their free seats.
int TakeShared(SharedSeats& shared, const CReadLicense& store, const std::string& model,
               PolicyGate* policy, const std::string& address) {
    if (store.FindModel(model) < 0) {
        return -1;
    }
    if (policy == nullptr) {
        return shared.Take(model, address, {});
    }
    return shared.Take(model, address, [&](int64_t free_seats) {
        return policy->MayTake(address, model, free_seats);
    });
}

// Shared seats are given back by the address that holds them, wherever it took them.
int GiveBack(CReadLicense& store, const std::string& model, SharedSeats* shared,
             const std::string& address) {
    if (shared == nullptr) {
        return store.ReleaseSeat(model);
    }
    return store.FindModel(model) < 0 ? -1 : shared->GiveBack(model, address);
}

}  // namespace

RequestOutcome HandleRequest(CReadLicense& store, const std::string& request, PolicyGate* policy,
                             const std::string& address, const std::function<bool()>& client_gone,
                             SharedSeats* shared) {
    RequestOutcome outcome;
    int result = -1;
    if (request.size() > kModelOffset) {
        const std::string decoded = qav::DecodeText(request);
        outcome.command = decoded[0];
        outcome.model = decoded.substr(kModelOffset);
        if (outcome.command == '+') {
            if (client_gone && client_gone()) {
                result = -1;
            } else if (shared != nullptr) {
                result = TakeShared(*shared, store, outcome.model, policy, address);
            } else {
                result = TakeHere(store, outcome.model, policy, address);
            }
            if (result > 0 && policy != nullptr) {
                policy->Took(address, outcome.model);
            }
        } else if (outcome.command == '-') {
            // Under a policy a give-back is charged to the address that gives it: one that
            // holds none of the model cannot free another's seat, nor drive the counts the
            // policy decides by away from what the addresses really hold.
            const bool holds = policy == nullptr || policy->Held(address, outcome.model) > 0;
            result = holds ? GiveBack(store, outcome.model, shared, address) : -1;
            if (result > 0 && policy != nullptr) {
                policy->GaveBack(address, outcome.model);
            }
        }
    }
    outcome.success = result > 0;
    outcome.reply = outcome.success ? outcome.command + outcome.model + outcome.command
                                    : "error" + outcome.model;
    return outcome;
}

void UndoTake(CReadLicense& store, const RequestOutcome& take, PolicyGate* policy,
              const std::string& address, SharedSeats* shared) {
    if (GiveBack(store, take.model, shared, address) > 0 && policy != nullptr) {
        policy->GaveBack(address, take.model);
    }
}
