/*
 * One-connection request helpers for loopback benchmarks. OneRequest connects, sends the encoded
 * request and hands the socket to ReadReply, which receives until the peer closes, a receive fails
 * or the time is up. AnswerBare is the server side: one receive, then the fixed reply.
 */
#include "bench/bench_client.h"

#include <vector>

void AnswerBare(platform::ScopedSocket socket, const std::string& reply) {
    char buffer[1024];
    platform::Receive(socket.get(), buffer, sizeof buffer);
    platform::Send(socket.get(), reply.data(), static_cast<int>(reply.size()));
}

bool ReadReply(platform::Socket socket, int timeout_ms) {
    std::vector<platform::Socket> sockets{socket};
    std::vector<char> ready;
    char reply[2048];
    int total = 0;
    // Each wait gets only the time left until `end`, so a reply arriving in pieces cannot stretch
    // the read past timeout_ms; the bytes are thrown away, and only whether any arrived counts.
    const int64_t end = platform::NowMs() + timeout_ms;
    while (platform::NowMs() < end &&
           platform::WaitReadable(sockets, ready, static_cast<int>(end - platform::NowMs())) > 0) {
        const int got = platform::Receive(socket, reply, sizeof reply);
        if (got <= 0) {
            break;
        }
        total += got;
    }
    return total > 0;
}

bool OneRequest(int port, const std::string& request) {
    const platform::ScopedSocket socket =
        platform::Connect("127.0.0.1", static_cast<uint16_t>(port), 5000);
    return socket &&
           platform::Send(socket.get(), request.data(), static_cast<int>(request.size())) > 0 &&
           ReadReply(socket.get(), 5000);
}
