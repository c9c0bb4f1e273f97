#pragma once

#include "SinkServer.h"

#include <thread>

// A sink on a free port, served on a thread of its own for as long as the object lives.
class SinkThread final {
public:
    explicit SinkThread(SinkServer::Behaviour behaviour);
    ~SinkThread();

    SinkThread(const SinkThread&) = delete;
    SinkThread& operator=(const SinkThread&) = delete;

    const SinkServer& server() const { return sink; }

private:
    SinkServer sink;
    std::thread thread;
};
