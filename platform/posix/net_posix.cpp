/*
 * Provides an IPv4 TCP socket layer over BSD sockets: create, bind, listen, accept, non-blocking
 * send and receive with EAGAIN mapped to kWouldBlock, poll-based waits, connect with a timeout,
 * and reverse name lookup. It also offers a monotonic clock, sleeping, and raising of the
 * open-file limit. A Socket is a file descriptor cast back and forth; sockets from Accept are
 * non-blocking and close-on-exec, and Connect leaves its socket non-blocking.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/net.h"
#include "platform/posix/scoped_fd_posix.h"

namespace platform {

// Sockets need no start-up on POSIX, so the result is always 0.
int NetStartup() {
    return 0;
}

// SOCK_CLOEXEC keeps child processes from inheriting the socket.
ScopedSocket TcpSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return ScopedSocket(fd < 0 ? kInvalidSocket : fd);
}

void ListenAlone(Socket socket) {
    // Lets a restarted server bind while connections of its previous run linger in
    // TIME_WAIT; a port that another socket listens on stays refused.
    const int on = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// SO_REUSEADDR only has effect when set before bind, hence ListenAlone first. BindTo does not set
// it.
bool BindAny(Socket socket, uint16_t port) {
    ListenAlone(socket);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return bind(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           0;
}

bool BindTo(Socket socket, const std::string& address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
           bind(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool Listen(Socket socket, int backlog) {
    return listen(static_cast<int>(socket), backlog) == 0;
}

// After a bind to port 0, this reports the port the kernel chose; 0 on failure.
uint16_t LocalPort(Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) !=
        0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// would_block separates an empty accept queue from a real failure; both return no socket and an
// empty peer.
ScopedSocket Accept(Socket listener, std::string& peer, bool& would_block) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address),
                           &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    would_block = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (fd < 0) {
        peer.clear();
        return ScopedSocket();
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    peer = text;
    return ScopedSocket(fd);
}

bool SetNonBlocking(Socket socket) {
    const int fd = static_cast<int>(socket);
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns the byte count, 0 when the peer closed in order, or -1 for other errors.
int Receive(Socket socket, char* buffer, int size) {
    const ssize_t got = recv(static_cast<int>(socket), buffer, static_cast<size_t>(size), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return kWouldBlock;
    }
    return static_cast<int>(got);
}

int Send(Socket socket, const char* data, int size) {
    // A peer that is gone must cost an error result, not the process (SIGPIPE).
    const ssize_t sent =
        send(static_cast<int>(socket), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return kWouldBlock;
    }
    return static_cast<int>(sent);
}

// A zero timeout makes this a check that never waits. Any poll result other than 1, whether no
// events or an error, reads as "still there". POLLHUP and POLLERR are reported without being asked
// for.
bool PeerGone(Socket socket) {
    // POLLRDHUP tells the peer's end of sending even behind bytes not read yet, which a peek
    // at the next byte would find first; POLLHUP and POLLERR a reset or a full close.
    pollfd look{static_cast<int>(socket), POLLRDHUP, 0};
    if (poll(&look, 1, 0) != 1) {
        return false;
    }
    return (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ShutdownSend(Socket socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void CloseSocket(Socket socket) {
    close(static_cast<int>(socket));
}

// Linger on with a zero timeout makes close drop unsent data and send a reset instead of an
// orderly end.
void ResetSocket(Socket socket) {
    const linger abort_on_close{1, 0};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort_on_close,
               sizeof abort_on_close);
    close(static_cast<int>(socket));
}

// ready[i] matches sockets[i] and is cleared even on timeout. POLLERR and POLLHUP count as
// readable, so the next Receive meets the error or the close. An interrupted wait returns 0, like
// a timeout.
int WaitReadable(const std::vector<Socket>& sockets, std::vector<char>& ready, int timeout_ms) {
    std::vector<pollfd> fds(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = static_cast<int>(sockets[i]);
        fds[i].events = POLLIN;
    }
    const int count = poll(fds.data(), fds.size(), timeout_ms);
    ready.assign(sockets.size(), 0);
    if (count <= 0) {
        return count < 0 && errno != EINTR ? -1 : 0;
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
        ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
    return count;
}

// Returns 1 when writable, 0 on timeout or interruption, -1 on error.
int WaitWritable(Socket socket, int timeout_ms) {
    pollfd wait{static_cast<int>(socket), POLLOUT, 0};
    const int count = poll(&wait, 1, timeout_ms);
    return count < 0 ? (errno == EINTR ? 0 : -1) : count;
}

// NI_NAMEREQD makes an address without a name a failure instead of returning it as numeric text.
bool HostNameOf(const std::string& address, std::string& name) {
    sockaddr_in ip{};
    ip.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &ip.sin_addr) != 1) {
        return false;
    }
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ip), sizeof ip, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0) {
        return false;
    }
    name = host;
    return true;
}

// Only the first IPv4 address found is tried. The timeout covers the connect alone; getaddrinfo
// may take longer.
ScopedSocket Connect(const std::string& host, uint16_t port, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int looked_up = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    const ScopedAddressList found(list);
    if (looked_up != 0 || !found) {
        return ScopedSocket();
    }
    // The AF_INET hint makes ai_addr a sockaddr_in. The port is set here because no service was
    // given to the lookup.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address.sin_port = htons(port);

    ScopedSocket socket = TcpSocket();
    if (!socket) {
        return socket;
    }
    const int fd = static_cast<int>(socket.get());
    SetNonBlocking(socket.get());
    // An immediate success returns the socket. On EINPROGRESS, readiness within the timeout leaves
    // the outcome in SO_ERROR, 0 meaning connected. No readiness becomes ETIMEDOUT, and any other
    // errno fails at once.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        pollfd wait{fd, POLLOUT, 0};
        int error = errno;
        if (error == EINPROGRESS && poll(&wait, 1, timeout_ms) == 1) {
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        } else if (error == EINPROGRESS) {
            error = ETIMEDOUT;
        }
        if (error != 0) {
            return ScopedSocket();  // the attempt's socket is closed by its owner
        }
    }
    return socket;
}

// Raises the soft limit to the hard one when allowed: soft 1024 with hard 4096 returns 4096 after
// a successful setrlimit, otherwise 1024. A limit above INT_MAX, such as unlimited, returns
// INT_MAX.
int OpenHandleBudget() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 256;  // what every system gives at least
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX
                                                         : static_cast<int>(limit.rlim_cur);
}

// steady_clock never jumps with clock changes, so this suits durations only and is not comparable
// with FileClockNowNs.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
