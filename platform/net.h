// IPv4 TCP sockets: Windows Sockets 1.1 on Windows, BSD sockets elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/scoped_handle.h"

namespace platform {

using Socket = intptr_t;
constexpr Socket kInvalidSocket = -1;

void CloseSocket(Socket socket);

struct SocketTraits {
    using Handle = Socket;
    static Handle None() { return kInvalidSocket; }
    static void Close(Handle socket) { CloseSocket(socket); }
};
// Every socket is handed out with its owner.
using ScopedSocket = ScopedHandle<SocketTraits>;

// Starts the socket library (version 1.1 on Windows); 0 on success.
int NetStartup();

ScopedSocket TcpSocket();
// Binds to every local address (0.0.0.0) on `port`.
bool BindAny(Socket socket, uint16_t port);
// Binds to the local address `address` (dotted decimal; "0.0.0.0" for every one) on `port`;
// false when it is no such text or the bind fails.
bool BindTo(Socket socket, const std::string& address, uint16_t port);
bool Listen(Socket socket, int backlog);
// Before binding a listener: it may bind while connections of an earlier run linger, but
// never share a port that another socket listens on (no SO_REUSEPORT; on Windows the port is
// held exclusively).
void ListenAlone(Socket socket);
// The port a bound socket got; 0 when it cannot be read.
uint16_t LocalPort(Socket socket);
// No socket on failure; `peer` gets the client's dotted-decimal address. The accepted socket
// does not block. `would_block` tells a listener that does not block and has no connection
// waiting apart from a real failure.
ScopedSocket Accept(Socket listener, std::string& peer, bool& would_block);
bool SetNonBlocking(Socket socket);
// The results of the C interfaces: bytes moved, 0 for an orderly close, negative on error;
// kWouldBlock when a socket that does not block has nothing to give yet.
constexpr int kWouldBlock = -2;
int Receive(Socket socket, char* buffer, int size);
int Send(Socket socket, const char* data, int size);
// Ends what this side sends (the peer reads the end of the stream) and keeps receiving.
void ShutdownSend(Socket socket);
// Whether the peer has closed or reset its end, or ended what it sends (a half close): true
// only when nothing more can come from it, whether or not bytes it sent are still unread.
// Does not wait. Where the system cannot tell a close behind unread bytes, those bytes are
// read and dropped to see past them: the server reads a connection's request with one
// receive and never reads what comes after it.
bool PeerGone(Socket socket);
// Closes with a reset instead of an orderly close (for tests of clients that vanish).
void ResetSocket(Socket socket);

// The name the name service gives a dotted-decimal IPv4 address; false when it gives none or
// the text is not such an address. Takes as long as the name service takes.
bool HostNameOf(const std::string& address, std::string& name);

// Waits at most `timeout_ms` until one of `sockets` can be read (or accepted from), and sets
// ready[i] for each one that can. Returns the number ready, 0 on time-out, -1 on error.
int WaitReadable(const std::vector<Socket>& sockets, std::vector<char>& ready, int timeout_ms);
// Waits at most `timeout_ms` until `socket` takes more bytes: 1 it does (or has failed, which
// the next send tells), 0 time-out, -1 error.
int WaitWritable(Socket socket, int timeout_ms);

// The server's calls of this interface as a table: each entry is the real call unless a test
// has put a fault in its place.
struct SocketCalls {
    std::function<int()> startup = NetStartup;
    std::function<ScopedSocket()> socket = TcpSocket;
    std::function<bool(Socket, uint16_t)> bind = BindAny;
    std::function<bool(Socket, int)> listen = Listen;
    std::function<bool(Socket)> set_non_blocking = SetNonBlocking;
    std::function<ScopedSocket(Socket, std::string&, bool&)> accept = Accept;
    std::function<int(Socket, char*, int)> receive = Receive;
    std::function<int(Socket, const char*, int)> send = Send;
    std::function<bool(Socket)> peer_gone = PeerGone;
    std::function<int(const std::vector<Socket>&, std::vector<char>&, int)> wait = WaitReadable;
};

// Client side: connects to `host` (a name or a dotted address) within `timeout_ms`; no
// socket when it cannot.
ScopedSocket Connect(const std::string& host, uint16_t port, int timeout_ms);

// How many sockets and files this process may hold open at once, after raising its own
// limit as far as the system lets it; a large number where no such limit exists.
int OpenHandleBudget();

// A monotonic clock in milliseconds, and a sleep.
int64_t NowMs();
void SleepMs(int ms);

}  // namespace platform
