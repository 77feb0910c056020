// Windows Sockets 1.1 (WSOCK32). select() takes any number of sockets once FD_SETSIZE is
// raised before the header: an fd_set is a counted array on Windows.
#define FD_SETSIZE 2048
#include <windows.h>
#include <winsock.h>

#include "platform/net.h"

namespace platform {
namespace {

SOCKET Raw(Socket socket) {
    return static_cast<SOCKET>(socket);
}

Socket Wrap(SOCKET socket) {
    return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(socket);
}

}  // namespace

int NetStartup() {
    WSADATA data;
    return WSAStartup(0x0101, &data);
}

bool HostNameOf(const std::string& address, std::string& name) {
    const unsigned long ip = inet_addr(address.c_str());
    if (ip == INADDR_NONE && address != "255.255.255.255") {
        return false;
    }
    const hostent* found = gethostbyaddr(reinterpret_cast<const char*>(&ip), sizeof ip, AF_INET);
    if (found == nullptr || found->h_name == nullptr) {
        return false;
    }
    name = found->h_name;
    return true;
}

ScopedSocket TcpSocket() {
    return ScopedSocket(Wrap(socket(AF_INET, SOCK_STREAM, 0)));
}

// Windows Sockets 2 names it; version 1.1's setsockopt() takes it as well.
#ifndef SO_EXCLUSIVEADDRUSE
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
#endif

void ListenAlone(Socket socket) {
    const BOOL on = TRUE;
    setsockopt(Raw(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

bool BindAny(Socket socket, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return bind(Raw(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool BindTo(Socket socket, const std::string& address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(address.c_str());
    if (local.sin_addr.s_addr == INADDR_NONE && address != "255.255.255.255") {
        return false;
    }
    return bind(Raw(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool Listen(Socket socket, int backlog) {
    return listen(Raw(socket), backlog) == 0;
}

uint16_t LocalPort(Socket socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(Raw(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

ScopedSocket Accept(Socket listener, std::string& peer, bool& would_block) {
    sockaddr_in address{};
    int length = sizeof address;
    const SOCKET accepted = accept(Raw(listener), reinterpret_cast<sockaddr*>(&address), &length);
    would_block = accepted == INVALID_SOCKET && WSAGetLastError() == WSAEWOULDBLOCK;
    if (accepted == INVALID_SOCKET) {
        peer.clear();
        return ScopedSocket();
    }
    // A socket accepted from a non-blocking listener is one already; one that could not be
    // made so would block the caller's receive, so it is given up like a failed accept.
    u_long on = 1;
    ScopedSocket owned(Wrap(accepted));
    if (ioctlsocket(accepted, FIONBIO, &on) != 0) {
        peer.clear();
        return ScopedSocket();
    }
    peer = inet_ntoa(address.sin_addr);
    return owned;
}

bool SetNonBlocking(Socket socket) {
    u_long on = 1;
    return ioctlsocket(Raw(socket), FIONBIO, &on) == 0;
}

int Receive(Socket socket, char* buffer, int size) {
    const int got = recv(Raw(socket), buffer, size, 0);
    return got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : got;
}

int Send(Socket socket, const char* data, int size) {
    const int sent = send(Raw(socket), data, size, 0);
    return sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : sent;
}

bool PeerGone(Socket socket) {
    // Windows Sockets 1.1 has no flag for the peer's end of sending: a receive reads it, as
    // 0, once every byte before it is read. So the bytes after the request, which the server
    // never reads, are read here and dropped (a bounded amount, so a client that keeps
    // sending is seen as present) until the receive would wait, tells the end, or fails.
    char dropped[512];
    for (int looks = 0; looks < 128; ++looks) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(Raw(socket), &readable);
        timeval now{0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) != 1) {
            return false;  // nothing to read: no close or reset has come
        }
        const int got = recv(Raw(socket), dropped, sizeof dropped, 0);
        if (got == 0) {
            return true;
        }
        if (got == SOCKET_ERROR) {
            return WSAGetLastError() != WSAEWOULDBLOCK;
        }
    }
    return false;
}

void ShutdownSend(Socket socket) {
    shutdown(Raw(socket), 1);  // SD_SEND
}

void CloseSocket(Socket socket) {
    closesocket(Raw(socket));
}

void ResetSocket(Socket socket) {
    const linger abort_on_close{1, 0};
    setsockopt(Raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
               sizeof abort_on_close);
    closesocket(Raw(socket));
}

int WaitReadable(const std::vector<Socket>& sockets, std::vector<char>& ready, int timeout_ms) {
    ready.assign(sockets.size(), 0);
    fd_set readable;
    FD_ZERO(&readable);
    for (size_t i = 0; i < sockets.size() && i < FD_SETSIZE; ++i) {
        FD_SET(Raw(sockets[i]), &readable);
    }
    if (sockets.empty()) {  // select() refuses empty sets on Windows
        Sleep(static_cast<DWORD>(timeout_ms));
        return 0;
    }
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int count = select(0, &readable, nullptr, nullptr, &timeout);
    if (count <= 0) {
        return count < 0 ? -1 : 0;
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
        ready[i] = FD_ISSET(Raw(sockets[i]), &readable) != 0;
    }
    return count;
}

int WaitWritable(Socket socket, int timeout_ms) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(Raw(socket), &writable);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int count = select(0, nullptr, &writable, nullptr, &timeout);
    return count < 0 ? -1 : count;
}

ScopedSocket Connect(const std::string& host, uint16_t port, int timeout_ms) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(host.c_str());
    if (address.sin_addr.s_addr == INADDR_NONE) {
        const hostent* entry = gethostbyname(host.c_str());
        if (entry == nullptr || entry->h_addrtype != AF_INET) {
            return ScopedSocket();
        }
        memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
    }
    ScopedSocket owned = TcpSocket();
    if (!owned) {
        return owned;
    }
    const Socket socket = owned.get();
    SetNonBlocking(socket);
    if (connect(Raw(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            return ScopedSocket();  // the attempt's socket is closed by its owner
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(Raw(socket), &writable);
        FD_SET(Raw(socket), &failed);
        timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        if (select(0, nullptr, &writable, &failed, &timeout) != 1 ||
            !FD_ISSET(Raw(socket), &writable)) {
            return ScopedSocket();
        }
    }
    return owned;
}

int OpenHandleBudget() {
    return 1 << 20;  // sockets are handles, bounded only by memory
}

int64_t NowMs() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / (frequency.QuadPart / 1000));
}

void SleepMs(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
