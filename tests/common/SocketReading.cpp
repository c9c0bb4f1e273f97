/*
 * Polls in 100 ms steps, so the deadline is checked even when nothing arrives. The result may be
 * shorter than size, or up to one 4096-byte read longer.
 */
#include "SocketReading.h"

#include <poll.h>
#include <sys/socket.h>

std::string receiveFromSocket(int socket, std::size_t size, std::chrono::milliseconds bound) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{socket, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}
