// Seats carried from one run into the next, where the administrator asks for it
// (QAV_LIN_CARRYSEATS): a start otherwise begins with every seat free, and every restart
// (an automatic one after a failure, an upgrade) would forget the seats people hold and give
// them out a second time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/read_license.h"

class PolicyGate;

// What one address held of one model at the end of a run.
struct CarriedHolding {
    std::string address;
    std::string model;  // as the log wrote it (a name the table holds is written as it is)
    int64_t seats = 0;
};

// The seats held at the end of the run whose log is `text`: per address and model, takes
// granted less give-backs granted, in the log's order (a give-back of none counts nothing),
// those above none in the order they were first taken.
std::vector<CarriedHolding> HoldingsAtEnd(const std::string& text);

// At a start, right after the start-up block and before the first request: takes in `store`
// (and counts for `policy`, where one is in force) the seats held at the end of the run whose
// log this start kept (PreviousRunLog()), each logged as a granted take by its address as
// any take is, so that the log adds up to the seats in use from its first line. A model the
// table no longer holds, or seats beyond those free, are not carried. `tell` gets the one
// event that says how many were carried, and which not.
void CarrySeats(CReadLicense& store, PolicyGate* policy,
                const std::function<void(const std::string& text)>& tell);
