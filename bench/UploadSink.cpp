// lumivista-upload-sink: the receiving end of the upload benchmarks, in a process of its own.
//
//     lumivista-upload-sink [--quiet] [PORT]
//
// Listens on 127.0.0.1:PORT (0 or none: a free port), prints the port as the first line of
// standard output, and logs each request's body size on standard error. SIGINT or SIGTERM end
// it with a summary.

#include "SinkServer.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

namespace {

SinkServer* running = nullptr;

extern "C" void onTerminate(int) {
    if (running)
        running->stop();
}

int usage() {
    std::cerr << "usage: lumivista-upload-sink [--quiet] [PORT]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    unsigned port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--quiet") {
            quiet = true;
            continue;
        }
        const auto [rest, error] =
            std::from_chars(argument.data(), argument.data() + argument.size(), port);
        if (error != std::errc() || rest != argument.data() + argument.size() || port > 65535)
            return usage();
    }

    try {
        SinkServer server(static_cast<std::uint16_t>(port), SinkServer::Behaviour::Answer, !quiet);
        running = &server;
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);

        // A script reads this line to learn where to send; it must not wait in a buffer.
        std::printf("%u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);

        server.run();
        running = nullptr;
        std::cerr << "sink: stopped after " << server.connections() << " connections, "
                  << server.completedRequests() << " whole requests, " << server.bodyBytes()
                  << " body bytes" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "lumivista-upload-sink: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
