/*
 * Tests the loopback HTTP server that the client tests rely on. The first part checks its static
 * parse, which splits raw request bytes into a head, a list of chunk sizes, a body and a complete
 * flag. The second part checks a live connection: two requests go out in one send on one socket.
 * The test then reads back two canned answers and checks that the server recorded each request
 * apart, with its own raw bytes, on a single connection.
 */
#include "LoopbackHttpServer.h"

#include "SocketReading.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The client tests trust what this server reports, so its reading of requests is checked here.

namespace {

// One table row: the raw input and what parse must report for it; name only labels the row through
// SCOPED_TRACE.
struct ParseCase {
    const char* name;
    std::string raw;
    std::string head;
    std::vector<std::size_t> chunks;
    std::string body;
    bool complete;
};

TEST(LoopbackHttpServerParse, SplitsHeadChunksAndBody) {
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const std::string chunkedHead = "POST / HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n";
    // Chunk sizes are hex, and an extension after ';' is skipped: "a;note=1" is a 10-byte chunk,
    // so ChunkedComplete gives chunks {5, 10}. A chunk whose data has not all arrived is left out
    // entirely, as in ChunkNotYetWhole, where size 5 is followed by only "hi".
    const ParseCase cases[] = {
        {"LengthComplete", head + "hello", head, {}, "hello", true},
        {"LengthPartial", head + "hel", head, {}, "hel", false},
        {"LengthHeaderInAnyCase",
         "POST / HTTP/1.1\r\ncontent-length:2\r\n\r\nab",
         "POST / HTTP/1.1\r\ncontent-length:2\r\n\r\n",
         {},
         "ab",
         true},
        {"HeadPartial", "POST / HTTP/1.1\r\nContent-Len", "", {}, "", false},
        {"NoBodyFraming",
         "POST / HTTP/1.1\r\nHost: x\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: x\r\n\r\n",
         {},
         "",
         true},
        {"ChunkedComplete",
         chunkedHead + "5\r\nhello\r\na;note=1\r\n0123456789\r\n0\r\n\r\n",
         chunkedHead,
         {5, 10},
         "hello0123456789",
         true},
        {"ChunkedWithTrailer",
         chunkedHead + "2\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n",
         chunkedHead,
         {2},
         "hi",
         true},
        {"ChunkedWithoutItsLastChunk", chunkedHead + "2\r\nhi\r\n", chunkedHead, {2}, "hi", false},
        {"ChunkedWithoutTheEmptyLine",
         chunkedHead + "2\r\nhi\r\n0\r\n",
         chunkedHead,
         {2},
         "hi",
         false},
        {"ChunkNotYetWhole", chunkedHead + "5\r\nhi\r\n", chunkedHead, {}, "", false},
    };
    for (const ParseCase& parseCase : cases) {
        SCOPED_TRACE(parseCase.name);
        const LoopbackHttpServer::Request request = LoopbackHttpServer::parse(parseCase.raw);
        // raw keeps the whole input in every case, even when the request is not complete or the
        // head is not yet found.
        EXPECT_EQ(request.raw, parseCase.raw);
        EXPECT_EQ(request.head, parseCase.head);
        EXPECT_EQ(request.chunks, parseCase.chunks);
        EXPECT_EQ(request.body, parseCase.body);
        EXPECT_EQ(request.complete, parseCase.complete);
    }
}

TEST(LoopbackHttpServerConnection, AnswersEachRequestOnAKeptAliveConnection) {
    LoopbackHttpServer::Behaviour behaviour;
    behaviour.body = "ok";
    LoopbackHttpServer server(behaviour);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The server's port is only known once it is listening, so the client takes it from port() on
    // the loopback address.
    address.sin_port = htons(server.port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Both requests in one send: the server must split them where the first one ends.
    const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\none";
    const std::string second =
        "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n";
    const std::string both = first + second;
    ASSERT_EQ(::send(client, both.data(), both.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(both.size()));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Each canned answer is 40 bytes (17 for the status line, 19 for Content-Length, 2 for the
    // blank line, 2 for "ok"), so this asks for 80.
    const std::string received = receiveFromSocket(client, 2 * answer.size());
    ::close(client);

    EXPECT_EQ(received, answer + answer);
    // The recorded list is read only after two requests are known to be there, so the size check
    // below does not race the server.
    ASSERT_TRUE(server.waitForRequests(2));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[1].raw, second);
    EXPECT_EQ(requests[1].body, "two");
    // One connection shows that the second answer came over the same kept-alive socket, not a new
    // one.
    EXPECT_EQ(server.connectionCount(), 1u);
}

} // namespace
