#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

// A slow network between a client and a server on loopback: a relay on a free loopback port
// that passes each connection on to the target port, the client's bytes at a bounded rate and
// the server's as they come. The relay takes what the client sends at once (up to a bound), so
// the client's writes end long before the server has it all, as on a link with deep buffers;
// when the client's side ends, what it sent and the relay has not passed on yet is lost with
// it, as with a sender whose link dies, and the server's side is shut for writing. A
// connection counts as open until the server has closed its side too, so that a test can wait
// until the server has seen every request end. A test may also have it cut connections, as a
// link that dies does: at a set count of client bytes passed on, or in place of a set answer of
// the server's. Qt-free.
class ThrottlingRelay final {
public:
    ThrottlingRelay(std::uint16_t targetPort, std::size_t bytesPerSecond);
    ~ThrottlingRelay();

    ThrottlingRelay(const ThrottlingRelay&) = delete;
    ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;

    std::uint16_t port() const { return listeningPort; }
    // "127.0.0.1:<port>"
    std::string address() const;

    // Connections accepted whose server side has not closed yet.
    std::size_t openConnections() const;
    // The client bytes passed on to the server, over every connection.
    std::uint64_t bytesPassedOn() const;

    // Cuts the connection that carries the client's byte number `total` (counted over every
    // connection, from 1) once it has passed that byte on: both sides are closed, and what the
    // client sent beyond it is lost. Cuts may be set at any time; each happens once.
    void cutAfterClientBytes(std::uint64_t total);
    // Cuts the connection in place of the server's answer number `number` (counted over every
    // connection, from 1; an answer is what the server sends after the client last sent): the
    // server has the whole request, and the client never sees what it answered.
    void cutInPlaceOfAnswer(std::size_t number);
    // The connections cut so far.
    std::size_t cuts() const;
    // The answers the server began so far, over every connection.
    std::size_t answersBegun() const;

    // The most a connection holds back from the server before the relay stops reading its
    // client.
    static constexpr std::size_t heldLimit = std::size_t{1} << 20;

    // What the relay's thread and its connections share; defined beside the connections.
    struct Shared;

private:
    std::shared_ptr<Shared> shared;
    std::uint16_t listeningPort = 0;
    std::thread runner;
};
