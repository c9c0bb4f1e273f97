#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A real HTTP server on a free loopback port, for tests of the client side. It records every
// request's exact bytes and answers as the test says: any status and body, slowly, not at all,
// without reading, or by closing the connection part-way through a request. Qt-free.
class LoopbackHttpServer final {
public:
    struct Behaviour {
        unsigned status = 200;
        std::string body = "statusCode=0\r\n";
        // false: accept connections and never read from them (the client's writes stall once
        // the socket buffers are full).
        bool readRequest = true;
        // false: read each request whole and never answer.
        bool answer = true;
        // Close the connection once this many bytes of a request have arrived (0: never).
        std::size_t closeAfterBytes = 0;
        // With closeAfterBytes: answer (status and body) just before closing, as a service does
        // that refuses a body it will not read to its end.
        bool answerBeforeClose = false;
        // Answer slowly: the body goes out in pieces of this size (0: in one piece), with
        // this pause before each piece after the first.
        std::size_t bodyPieceSize = 0;
        std::chrono::milliseconds piecePause{0};
        // Small socket buffers make a client's writes stall sooner (0: the system's).
        int receiveBufferSize = 0;
        // When not empty, the whole answer, byte for byte, in place of status and body; the
        // connection is closed after it, which also ends a body sent without a length.
        std::string rawAnswer{};
        // Hold every answer back until releaseAnswers is called.
        bool holdAnswer = false;
    };

    // A request as the server read it.
    struct Request {
        std::string raw;                 // every byte, exactly as received
        std::string head;                // request line and headers, with the empty line
        std::vector<std::size_t> chunks; // sizes of the data chunks, in chunked coding
        std::string body;                // the body, decoded from chunked coding when used
        bool complete = false;           // the whole request arrived
    };

    LoopbackHttpServer();
    explicit LoopbackHttpServer(Behaviour behaviour);
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return listeningPort; }
    // "127.0.0.1:<port>"
    std::string address() const;

    // Applies to connections accepted afterwards.
    void setBehaviour(Behaviour behaviour);
    // Lets the answers held back (holdAnswer) go out, and every later one at once.
    void releaseAnswers();

    // Wait, up to bound, until so many connections were accepted / requests arrived whole /
    // request bytes arrived in all. False when the bound passed first.
    bool waitForConnections(std::size_t count,
                            std::chrono::milliseconds bound = std::chrono::seconds(5));
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(5));
    bool waitForBytes(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5));

    // Every request so far, finished or not, in the order the connections came.
    std::vector<Request> requests() const;
    std::size_t connectionCount() const;

    // Splits raw request bytes into head, chunks and body.
    static Request parse(const std::string& raw);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::uint16_t listeningPort = 0;
    std::thread acceptor;
};
