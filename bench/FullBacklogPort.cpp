/*
 * Sets up a loopback port whose accept queue is full, so that further connects to it stay pending.
 * The constructor makes a listening socket that never accepts, takes the queue's one place with a
 * blocking connect of its own, and then tests the result with a non-blocking probe. Each failure
 * closes every socket already opened before it throws. The destructor closes the filler and then
 * the listener.
 */
#include "FullBacklogPort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Takes the port in host order; both the port and the address are stored in network order, and
// port 0 lets bind choose a free port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Reads errno when it is called, so it must be built before any later call such as close can
// change errno.
std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// True when a fresh connect to the port has not completed after waitMilliseconds.
bool connectPends(std::uint16_t port, int waitMilliseconds) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const sockaddr_in address = loopback(port);
    bool pending = false;
    // The socket is non-blocking, so connect returns at once: EINPROGRESS means the handshake is
    // still under way, while an immediate success or refusal leaves pending false.
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno == EINPROGRESS) {
        pollfd wait{probe, POLLOUT, 0};
        // poll returns 0 only when the wait ran out with the socket still not writable; readiness
        // or an error both give false.
        pending = ::poll(&wait, 1, waitMilliseconds) == 0;
    }
    ::close(probe);
    return pending;
}

} // namespace

FullBacklogPort::FullBacklogPort() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw systemError("socket");
    sockaddr_in address = loopback(0);
    // A backlog of 0 leaves room for exactly one connection waiting to be accepted.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 0) != 0) {
        // Built before close so the reported errno is the one from bind or listen.
        const std::system_error error = systemError("bind/listen");
        ::close(listener);
        throw error;
    }
    // getsockname writes the chosen port back into address, which the filler's connect below then
    // reuses.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listeningPort = ntohs(address.sin_port);

    // This connection takes that one place.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler < 0 ||
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::system_error error = systemError("connect to fill the backlog");
        if (filler >= 0)
            ::close(filler);
        ::close(listener);
        throw error;
    }
    // Checked once, with a 100 ms wait, and kept for connectsHang.
    hangs = connectPends(listeningPort, 100);
}

FullBacklogPort::~FullBacklogPort() {
    ::close(filler);
    ::close(listener);
}
