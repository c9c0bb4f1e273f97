#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An HTTP/1.1 server on 127.0.0.1 that takes POST bodies (with a Content-Length or in chunked
// coding), counts their bytes and throws them away. It serves one connection at a time, keeps
// connections alive, and reads in large blocks so that it is never what limits a client's
// throughput. `run` serves on the calling thread until `stop`.
class SinkServer final {
public:
    enum class Behaviour {
        // Reads each request whole and answers "statusCode=0".
        Answer,
        // Reads each request whole and never answers: the client waits for the answer.
        NeverAnswer,
        // Reads the request head and nothing after it: the client's writes stall once the
        // socket buffers are full.
        StopReading,
    };

    // Port 0 picks a free one. Throws std::system_error when it cannot listen.
    SinkServer(std::uint16_t port, Behaviour behaviour, bool logRequests);
    ~SinkServer();

    SinkServer(const SinkServer&) = delete;
    SinkServer& operator=(const SinkServer&) = delete;

    std::uint16_t port() const { return listeningPort; }

    void run();
    // From any thread, or from a signal handler: makes `run` return soon.
    void stop();

    // Requests whose body arrived whole, and the body bytes they carried.
    std::uint64_t completedRequests() const { return requests.load(); }
    std::uint64_t bodyBytes() const { return bytes.load(); }
    std::uint64_t connections() const { return accepted.load(); }

private:
    enum class ReadOutcome { Data, Closed, Superseded, Stopped };

    struct Head {
        std::string requestLine;
        bool chunked = false;
        bool hasLength = false;
        std::uint64_t contentLength = 0;
        bool expectContinue = false;
        bool closeAfter = false;
        bool malformed = false;
    };

    void serve(int connection);
    bool serveRequest(int connection);
    // Reads whatever the connection has into the free end of the buffer. With yield, a
    // connection that has nothing to say gives way to a client waiting to be accepted.
    ReadOutcome readMore(int connection, bool yield);
    // Waits, without reading, for a client waiting to be accepted or for stop.
    ReadOutcome waitForAnotherClient();
    bool sendAll(int connection, std::string_view bytes);
    static Head parseHead(std::string_view head);
    void log(const std::string& line) const;

    int listener = -1;
    int wake = -1;
    std::uint16_t listeningPort = 0;
    Behaviour behaviour;
    bool logRequests;
    std::atomic<bool> stopping = false;
    std::atomic<std::uint64_t> requests = 0;
    std::atomic<std::uint64_t> bytes = 0;
    std::atomic<std::uint64_t> accepted = 0;

    // Unprocessed bytes are buffer[begin, end).
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};
