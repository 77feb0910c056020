/*
 * Sends one take or give-back request to the seat server and classifies the reply. The request is
 * checked first; nothing is sent if it is invalid. A deadline is fixed once from the time-out, and
 * the whole exchange uses it: connect, send the encoded command, mark and model, then read until
 * close, enough bytes or the deadline. The decoded reply is granted only when it echoes the
 * command around the model, refused only when it is "error" followed by the model, and unreachable
 * otherwise.
 */
#include "client/seat_client.h"

#include "common/codec.h"
#include "platform/net.h"

namespace qavclient {
namespace {

// Reads until the server closes the connection, the reply is complete or the time is up.
bool ReceiveReply(platform::Socket socket, int64_t deadline, std::string& reply) {
    std::vector<platform::Socket> sockets{socket};
    std::vector<char> ready;
    char chunk[2048];
    // Reading stops with success once more than 1100 bytes have arrived, even if the server has
    // not closed the connection.
    while (reply.size() <= 1100) {
        const int64_t left = deadline - platform::NowMs();
        // The wait gets only the time left before the shared deadline; a time-out or a failed wait
        // ends the exchange as unreachable.
        if (left <= 0 || platform::WaitReadable(sockets, ready, static_cast<int>(left)) <= 0) {
            return false;
        }
        const int got = platform::Receive(socket, chunk, sizeof chunk);
        // An orderly close returns true even with nothing received; an empty reply then decodes to
        // text that matches neither answer and is classed unreachable.
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            return !reply.empty();  // a reset after the reply still leaves the reply
        }
        reply.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// One connection: the encoded request out, the reply in; false when either fails.
bool Exchange(const SeatRequest& request, const std::string& encoded, int64_t deadline,
              std::string& received) {
    // Connect gets the full time-out of its own, while the receive side uses the deadline computed
    // before it, so a slow connect leaves less time for the reply.
    const platform::ScopedSocket socket(
        platform::Connect(request.host, static_cast<uint16_t>(request.port), request.timeout_ms));
    // A short send counts as failure; the && chain skips the receive when the socket or the send
    // fails.
    return socket &&
           platform::Send(socket.get(), encoded.data(), static_cast<int>(encoded.size())) ==
               static_cast<int>(encoded.size()) &&
           ReceiveReply(socket.get(), deadline, received);
}

bool Valid(const SeatRequest& request) {
    // A zero byte is refused because the server's request text ends at the first one, which would
    // cut the name.
    return request.port > 0 && request.port <= 65535 && request.timeout_ms > 0 &&
           !request.model.empty() && request.model.size() <= kLongestModelName &&
           request.model.find('\0') == std::string::npos;
}

}  // namespace

SeatResult SendSeatRequest(const SeatRequest& request, char command, std::string* reply) {
    if (!Valid(request)) {
        return SeatResult::kInvalidRequest;
    }
    const int64_t deadline = platform::NowMs() + request.timeout_ms;
    // A function-local static runs NetStartup once per process, and its initialisation is
    // thread-safe, so concurrent first calls do not start the network twice.
    static const bool started = platform::NetStartup() == 0;
    (void)started;
    std::string received;
    // The request is the command byte, the 10-byte mark and the name; for a take of CAM that is
    // "+QAVCLI/1.0CAM", 14 bytes, encoded to the same length.
    if (!Exchange(request, qav::EncodeText(command + std::string(kClientMark) + request.model),
                  deadline, received)) {
        return SeatResult::kUnreachable;
    }
    const std::string decoded = qav::DecodeText(received);
    if (reply != nullptr) {
        *reply = decoded;
    }
    // For a take of CAM, a granted reply decodes to "+CAM+".
    if (decoded == command + request.model + command) {
        return SeatResult::kGranted;
    }
    // A refusal decodes to "errorCAM" for CAM; any other text is treated as no usable answer.
    return decoded == "error" + request.model ? SeatResult::kRefused : SeatResult::kUnreachable;
}

SeatResult TakeSeat(const SeatRequest& request) {
    return SendSeatRequest(request, '+', nullptr);
}

SeatResult GiveBackSeat(const SeatRequest& request) {
    return SendSeatRequest(request, '-', nullptr);
}

const char* ResultName(SeatResult result) {
    switch (result) {
        case SeatResult::kGranted:
            return "granted";
        case SeatResult::kRefused:
            return "refused";
        case SeatResult::kInvalidRequest:
            return "invalid request";
        case SeatResult::kUnreachable:
            // Breaks out to the shared text below, which also serves any value outside the enum.
            break;
    }
    return "could not reach the server";
}

}  // namespace qavclient
