// qavclient: takes a seat of a model from a seat server, or gives one back.
// Exit status: 0 granted, 1 refused, 2 could not reach the server, an invalid request or bad
// arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/seat_client.h"
#include "common/text.h"
#include "common/version.h"

namespace {

int Usage(const char* program, std::FILE* out = stderr, int code = 2) {
    std::fprintf(out,
                 "usage: %s HOST PORT take|give MODEL [TIMEOUT_MS]\n"
                 "  take   takes one seat of MODEL\n"
                 "  give   gives one seat of MODEL back\n"
                 "Model names are upper-cased, as the server stores them.\n",
                 program);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (qav::PrintVersionIfAsked(argc, argv, "qavclient")) {
        return 0;
    }
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        return Usage(argv[0], stdout, 0);
    }
    if (argc != 5 && argc != 6) {
        return Usage(argv[0]);
    }
    qavclient::SeatRequest request;
    request.host = argv[1];
    request.port = std::atoi(argv[2]);
    const std::string verb = argv[3];
    request.model = qav::ToUpperAscii(argv[4]);
    if (argc == 6) {
        request.timeout_ms = std::atoi(argv[5]);
    }
    if ((verb != "take" && verb != "give") || request.port <= 0 || request.port > 65535 ||
        request.model.empty() || request.timeout_ms <= 0) {
        return Usage(argv[0]);
    }
    std::string reply;
    const qavclient::SeatResult result =
        qavclient::SendSeatRequest(request, verb == "take" ? '+' : '-', &reply);
    // The name is echoed as the server got it, its control bytes (C1 among them) written as
    // \xHH, so that a name pasted with an escape sequence in it cannot send the terminal a
    // command.
    const std::string shown = qav::ForTerminal(request.model);
    std::printf("%s %s: %s\n", verb.c_str(), shown.c_str(), qavclient::ResultName(result));
    switch (result) {
        case qavclient::SeatResult::kGranted:
            return 0;
        case qavclient::SeatResult::kRefused:
            return 1;
        case qavclient::SeatResult::kUnreachable:
        case qavclient::SeatResult::kInvalidRequest:
            break;
    }
    return 2;
}
