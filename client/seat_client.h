// Client library for the seat server: take a seat of a model or give it back.
#pragma once

#include <cstddef>
#include <string>

#include "common/log_layout.h"

namespace qavclient {

enum class SeatResult {
    kGranted,         // the server did it
    kRefused,         // the server answered "error": unknown model, no seat free, all seats free
    kUnreachable,     // no connection, no reply in time, or a reply that makes no sense
    kInvalidRequest,  // nothing was sent: no model, a name no request can carry, a port out
                      // of range or a time-out that is not positive
};

// The longest model name a request can carry: the server reads 1024 bytes at most, and the
// name begins after the command and the ten bytes that follow it.
constexpr size_t kLongestModelName = qav::layout::kLongestName;

struct SeatRequest {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string model;      // sent exactly as given; the server's names are upper case
    int timeout_ms = 5000;  // for the whole exchange; must be positive
};

// The ten bytes after the command, which the server does not read: this client's mark.
constexpr char kClientMark[] = "QAVCLI/1.0";
static_assert(sizeof kClientMark == qav::layout::kModelOffset, "the mark fills the ten bytes");

SeatResult TakeSeat(const SeatRequest& request);
SeatResult GiveBackSeat(const SeatRequest& request);

// One request with `command` ('+' or '-'); `reply` gets the decoded reply when one came.
SeatResult SendSeatRequest(const SeatRequest& request, char command, std::string* reply);

const char* ResultName(SeatResult result);

}  // namespace qavclient
