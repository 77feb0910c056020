// One request, from the text received to the plain reply: the part of serving a connection
// that does not touch the network.
#pragma once

#include <functional>
#include <string>

#include "store/read_license.h"

constexpr char kNoCommand = '\0';

struct RequestOutcome {
    char command = kNoCommand;  // '+', '-', another byte, or kNoCommand when too short
    std::string model;          // from position 11 of the decoded request, as sent
    bool success = false;
    std::string reply;  // plain: "+NAME+", "-NAME-", "errorNAME" or "error"
};

class PolicyGate;
class SharedSeats;

// `request` is the received text up to its first zero byte. A text of fewer than 12 bytes is
// not decoded. Applies "+" and "-" to `store`. With a seat policy, a take the policy refuses
// is answered and logged like one with no seat free, and the gate counts what `address`
// holds.
// `client_gone`, when given, is asked just before a take is decided whether the client has
// closed or reset its connection, so that no answer can reach it; such a take is refused (and
// logged as refused), as a seat given to nobody would be held until the server starts again.
// With `shared` seats, a model the table holds is taken and given back there instead.
RequestOutcome HandleRequest(CReadLicense& store, const std::string& request,
                             PolicyGate* policy = nullptr, const std::string& address = "",
                             const std::function<bool()>& client_gone = {},
                             SharedSeats* shared = nullptr);

// A take was granted but its answer could not be sent: the seat goes back, as a give-back by
// the same address, which the caller logs as one.
void UndoTake(CReadLicense& store, const RequestOutcome& take, PolicyGate* policy,
              const std::string& address, SharedSeats* shared = nullptr);
