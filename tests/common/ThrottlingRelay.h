#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A slow network between a client and a server on loopback: a relay on a free loopback port
// that passes each connection on to the target port, the client's bytes at a bounded rate and
// the server's as they come. The relay takes what the client sends at once (up to a bound), so
// the client's writes end long before the server has it all, as on a link with deep buffers;
// when the client's side ends, what it sent and the relay has not passed on yet is lost with
// it, as with a sender whose link dies, and the server's side is shut for writing. A
// connection counts as open until the server has closed its side too, so that a test can wait
// until the server has seen every request end. Qt-free.
class ThrottlingRelay final {
public:
    ThrottlingRelay(std::uint16_t targetPort, std::size_t bytesPerSecond);
    ~ThrottlingRelay();

    ThrottlingRelay(const ThrottlingRelay&) = delete;
    ThrottlingRelay& operator=(const ThrottlingRelay&) = delete;

    std::uint16_t port() const { return listeningPort; }
    // "127.0.0.1:<port>"
    std::string address() const;

    // Connections accepted since the relay started.
    std::size_t acceptedConnections() const;
    // Connections accepted whose server side has not closed yet.
    std::size_t openConnections() const;
    // The client bytes passed on to the server, over every connection.
    std::uint64_t bytesPassedOn() const;

    // Cuts the link at these counts of client bytes passed on (over every connection, in
    // increasing order): once the count is reached, the client's connection is closed at once,
    // as when a link dies, and nothing more of what it sent reaches the server, which sees its
    // side end after the bytes it got (its answer, if any, is read and dropped).
    void cutAt(std::vector<std::uint64_t> counts);
    // Cuts the link as the server's first answer bytes arrive once this many client bytes have
    // been passed on (over every connection): the server got the whole request and answered,
    // and the client never hears it. Once.
    void cutAnswerAfter(std::uint64_t count);
    // Cuts the link in place of the server's answer number `number` (counted over every
    // connection, from 1; an answer is what the server sends after the client last sent): the
    // server got the whole request, and the client never hears what it answered. Once.
    void cutInPlaceOfAnswer(std::size_t number);
    // The cuts made so far.
    std::size_t cutsMade() const;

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
