// A relay on a free loopback port to a service on another, that counts the client bytes it
// passes on and cuts the link at given counts of them, for bench/tus.sh.
//
//   lumivista-bench-cut-relay TARGET_PORT [CUT_BYTES...]
//
// Prints "port N" once it listens. On SIGINT or SIGTERM it prints "passed B cuts C" (the
// client bytes that reached the service, and the cuts made) and ends.
#include "ThrottlingRelay.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TARGET_PORT [CUT_BYTES...]\n", argv[0]);
        return 2;
    }
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    // Blocked before the relay's thread starts, so that only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    const auto target = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    std::vector<std::uint64_t> cuts;
    for (int index = 2; index < argc; ++index)
        cuts.push_back(std::strtoull(argv[index], nullptr, 10));
    // No throttling to speak of: far beyond what loopback carries.
    ThrottlingRelay relay(target, std::size_t{1} << 34);
    if (relay.port() == 0) {
        std::fprintf(stderr, "the relay cannot listen\n");
        return 1;
    }
    relay.cutAt(cuts);
    std::printf("port %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopping, &signal);
    std::printf("passed %llu cuts %zu\n", static_cast<unsigned long long>(relay.bytesPassedOn()),
                relay.cutsMade());
    return 0;
}
