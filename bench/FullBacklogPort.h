#pragma once

#include <cstdint>

// A port on 127.0.0.1 that listens but never accepts, with its accept queue already full: the
// system then drops further connection attempts' SYNs, so a client's connect hangs (retrying)
// until it gives up or is cancelled.
class FullBacklogPort final {
public:
    // Throws std::system_error when the socket cannot be set up.
    FullBacklogPort();
    ~FullBacklogPort();

    FullBacklogPort(const FullBacklogPort&) = delete;
    FullBacklogPort& operator=(const FullBacklogPort&) = delete;

    std::uint16_t port() const { return listeningPort; }
    // Whether a probe's connect was still pending after a short wait. Should the system accept
    // anyway (it does not on Linux), the benchmark says so instead of claiming to cover it.
    bool connectsHang() const { return hangs; }

private:
    int listener = -1;
    int filler = -1;
    std::uint16_t listeningPort = 0;
    bool hangs = false;
};
