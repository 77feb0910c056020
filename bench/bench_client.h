// The benchmarks' client: one request a connection, as the client library makes it.
#pragma once

#include <string>

#include "platform/net.h"

// The least a server can do with a connection that was accepted: receive once, send
// `reply`, close.
void AnswerBare(platform::ScopedSocket socket, const std::string& reply);

// Reads until the server closes or `timeout_ms` passes; true when a reply came.
bool ReadReply(platform::Socket socket, int timeout_ms);

// One request to 127.0.0.1:`port`: connect, send `request` (encoded), read until the server
// closes. False when anything failed.
bool OneRequest(int port, const std::string& request);
