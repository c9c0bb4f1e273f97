#include "SinkThread.h"

#include <exception>
#include <iostream>

SinkThread::SinkThread(SinkServer::Behaviour behaviour)
    : sink(0, behaviour, false), thread([this] {
          try {
              sink.run();
          } catch (const std::exception& error) {
              // The clients of a sink that has stopped serving still get cancelled in time;
              // saying why beats ending the whole benchmark from this thread.
              std::cerr << "sink on port " << sink.port() << " stopped: " << error.what()
                        << std::endl;
          }
      }) {}

SinkThread::~SinkThread() {
    sink.stop();
    thread.join();
}
