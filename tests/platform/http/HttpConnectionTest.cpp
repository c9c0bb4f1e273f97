/*
 * Exercises http::HttpConnection over real loopback sockets. It covers the exact bytes of request
 * heads and bodies sent whole, in pieces, in place or from a file; the parsing of answers, headers
 * and their limits; reuse of a connection kept open; how connecting fails; and the refusal of
 * out-of-order steps and of text that would break the head. Most servers are LoopbackHttpServer
 * instances told how to behave, and raw sockets give a refusing port and a listener that never
 * accepts. Steps that can block run on a Worker thread. The test waits within bound, learns
 * through Gate, Progress or the kernel's TCP table that a step is stuck, and then cancels it.
 * Results are error numbers where 0 means success.
 */
#include "HttpConnection.h"

#include "LoopbackHttpServer.h"
#include "SocketReading.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using http::ConnectionOptions;
using http::HttpConnection;
using Behaviour = LoopbackHttpServer::Behaviour;

namespace {

// Long enough for any healthy step on a loaded machine; short enough that a hang shows.
constexpr std::chrono::milliseconds bound = 5s;

// The time-outs of a healthy exchange: well beyond what any step takes on a machine slowed by
// a sanitizer and other work (a thread-sanitized sink starved for seconds must not fail a test
// about the bytes on the wire), yet short enough that a broken test fails in seconds rather
// than in the minutes the defaults allow.
constexpr std::chrono::milliseconds stepTimeout = 30s;

// Only the connect and progress time-outs are set; the answer's own time-out keeps its default
// unless a test sets it.
ConnectionOptions testOptions() {
    ConnectionOptions options;
    options.connectTimeout = stepTimeout;
    options.progressTimeout = stepTimeout;
    return options;
}

// Gives the loopback address for photos.example alone and an empty list for any other name, so a
// request can be sent to a name and still reach the local server.
std::vector<std::string> loopbackForExampleNames(const std::string& host) {
    if (host == "photos.example")
        return {"127.0.0.1"};
    return {};
}

// Byte i is (131 i + i / 509) mod 256. Because 131 is odd, the first term alone repeats every 256
// bytes; the second adds one more every 509 bytes, so the pattern does not simply repeat. For
// example, byte 1 is 131, byte 2 is 6 and byte 509 is 120.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 131 + index / 509) & 0xff);
    return bytes;
}

// The body in chunked coding, cut into chunks of the given sizes, with the last chunk.
std::string chunkedLike(const std::string& body, const std::vector<std::size_t>& sizes) {
    std::string framed;
    std::size_t offset = 0;
    for (const std::size_t size : sizes) {
        char line[32];
        // The size line is the piece's length in lowercase hexadecimal without leading zeros: 4096
        // gives "1000\r\n" and 1000 gives "3e8\r\n".
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        framed += line + body.substr(offset, size) + "\r\n";
        offset += size;
    }
    return framed + "0\r\n\r\n";
}

// Replaces every "{port}" marker with the decimal port. The search starts over from the beginning
// each time, which still ends because digits never form a marker.
std::string replacePort(std::string text, std::uint16_t port) {
    const std::string marker = "{port}";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
        text.replace(at, marker.size(), std::to_string(port));
    return text;
}

// The head expected for openRequest("/upload") with the default method, POST: the request line,
// Host, the fixed User-Agent, lastHeader when one is given, and then the empty line. host already
// includes any port.
std::string headFor(const std::string& host, std::string_view lastHeader = {}) {
    std::string head = "POST /upload HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: RudEvEzeve\r\n";
    if (!lastHeader.empty())
        head += std::string(lastHeader) + "\r\n";
    return head + "\r\n";
}

// Runs a connection's steps on a thread of their own, as the program's workers do, so that the
// test can cancel them and wait for their outcome with a bound.
class Worker final {
public:
    // The thread starts in the constructor and runs steps once. Only storing the outcome takes the
    // lock, so waitForResult can wait while the steps run.
    Worker(HttpConnection& connection, std::function<std::uint32_t()> steps)
        : connection(connection), thread([this, steps = std::move(steps)] {
              const std::uint32_t outcome = steps();
              std::lock_guard guard(mutex);
              result = outcome;
              finished = true;
              changed.notify_all();
          }) {}

    // Cancels first, so that a test which failed while its steps were stuck still ends.
    ~Worker() {
        connection.cancel();
        thread.join();
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Gives the outcome if the steps finished within bound, otherwise nothing; in that case the
    // thread keeps running until the destructor cancels and joins it.
    std::optional<std::uint32_t> waitForResult() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, bound, [&] { return finished; }))
            return std::nullopt;
        return result;
    }

private:
    // The connection has to outlive the Worker, since the destructor calls cancel on it. The tests
    // declare the connection first, so it is destroyed after the Worker.
    HttpConnection& connection;
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    std::uint32_t result = 0;
    // Declared last, so the thread starts only after the mutex, the condition variable and the
    // result it writes have been built.
    std::thread thread;
};

// A name lookup that blocks until the test lets it go. The resolver holds it by shared pointer,
// since the lookup thread of a cancelled connection outlives the test's own objects.
class Gate final {
public:
    // Runs on the lookup's thread: it announces that the lookup has started, then blocks it until
    // release.
    void enter() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    // True once a lookup has entered within bound, false if none did.
    bool waitUntilEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return entered; });
    }
    // Wakes a lookup held in enter. released stays set, so any lookup that enters later returns at
    // once.
    void release() {
        std::lock_guard guard(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

// Counts the bytes a writer got out, to tell when its writes have stopped getting anywhere.
class Progress final {
public:
    // Called by the writer after each write or file progress report, with the number of new bytes.
    void add(std::size_t count) {
        std::lock_guard guard(mutex);
        bytes += count;
        changed.notify_all();
    }
    // True once at least `least` bytes went out and then none for a quiet spell: the writer is
    // stuck in a write. False when the bound passed first.
    bool waitUntilStalled(std::size_t least) {
        // One deadline covers both the wait for the first bytes and the wait for the writes to
        // stop.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::unique_lock lock(mutex);
        if (!changed.wait_until(lock, deadline, [&] { return bytes >= least; }))
            return false;
        // Each pass waits 200 ms for the count to change. A pass with no change means the writer
        // is stuck; a pass with a change starts another, until the deadline. With least set to
        // writeBufferSize, a writer that put out one buffer and then nothing for 200 ms counts as
        // stalled.
        for (;;) {
            const std::size_t seen = bytes;
            if (!changed.wait_for(lock, 200ms, [&] { return bytes != seen; }))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t bytes = 0;
};

// Owns one socket descriptor and closes it on destruction. The descriptor is negative when the
// socket could not be made, which callers check through get.
class Socket final {
public:
    explicit Socket(int family) : descriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return descriptor; }
    // Binds to the IPv4 loopback address. With the default port 0 the kernel picks a free port,
    // which port() then reads back.
    bool bindLoopback(std::uint16_t port = 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Reads the bound address and takes the port from it as IPv6 or IPv4, according to its family.
    std::uint16_t port() const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        return address.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                   : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }

private:
    int descriptor = -1;
};

// A port whose connections are refused: the socket holds it without listening.
class RefusingPort final {
public:
    // Throws when no port can be bound. Because the socket never listens, a connect to its port is
    // refused.
    RefusingPort() {
        if (!socket.bindLoopback())
            throw std::runtime_error("cannot bind a loopback port");
    }
    std::uint16_t port() const { return socket.port(); }

private:
    Socket socket{AF_INET};
};

// A listening socket whose accept queue is full. Linux drops the SYN of any further connection
// instead of refusing it, so a connect to it neither succeeds nor fails until it times out.
class StalledListener final {
public:
    // Listens with a backlog of 0, then connects a second socket of its own to fill the queue;
    // either step failing throws.
    StalledListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!listener.bindLoopback() || ::listen(listener.get(), 0) != 0)
            throw std::runtime_error("cannot listen on a loopback port");
        // With a backlog of 0 the queue holds one connection; this one fills it.
        address.sin_port = htons(listener.port());
        // This connect completes, blocking, because the queue still has room. The filler is never
        // accepted, so the queue stays full while the object lives.
        if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot fill the accept queue");
    }
    std::uint16_t port() const { return listener.port(); }

private:
    Socket listener{AF_INET};
    Socket filler{AF_INET};
};

// secure picks the scheme whose default port (80 plain, 443 secure) is left out of the header.
struct HostCase {
    const char* host;
    std::uint16_t port;
    const char* expected;
    bool secure = false;
};

// A port is written only when it differs from the scheme's default, so 443 is written for plain
// and 80 for secure. IPv6 address literals are bracketed; "photos:example" is not an address, so
// it stays as it is and gets ":81".
TEST(HttpConnectionHostHeader, BracketsIPv6AddressesAndAddsEveryPortButTheSchemesDefault) {
    const HostCase cases[] = {
        {"photos.example", 80, "photos.example"},
        {"photos.example", 8080, "photos.example:8080"},
        {"192.0.2.7", 80, "192.0.2.7"},
        {"192.0.2.7", 443, "192.0.2.7:443"},
        {"::1", 80, "[::1]"},
        {"2001:db8::5", 8080, "[2001:db8::5]:8080"},
        // Not an address, so a name, however it looks.
        {"photos:example", 81, "photos:example:81"},
        {"photos.example", 443, "photos.example", true},
        {"photos.example", 80, "photos.example:80", true},
        {"::1", 443, "[::1]", true},
        {"192.0.2.7", 8443, "192.0.2.7:8443", true},
    };
    for (const HostCase& hostCase : cases) {
        SCOPED_TRACE(hostCase.host);
        EXPECT_EQ(HttpConnection::hostHeaderValue(hostCase.host, hostCase.port, hostCase.secure),
                  hostCase.expected);
    }
}

struct HeadCase {
    const char* name;
    const char* host;
    const char* path;
    std::vector<std::string> headers;
    // nullptr: the body goes whole through sendRequest; otherwise beginRequest's argument.
    const char* extraHeader;
    std::vector<std::string> writes;
    const char* expected; // "{port}" stands for the server's port
    // POST unless a case names another method.
    http::Method method = http::Method::Post;
};

// Gives each case its name in test output instead of a dump of its fields.
void PrintTo(const HeadCase& headCase, std::ostream* out) {
    *out << headCase.name;
}

class RequestBytesTest : public testing::TestWithParam<HeadCase> {};

// With extraHeader null, the body goes out through sendRequest, which adds the Content-Length line
// itself. Otherwise beginRequest adds extraHeader as the last header line and each piece follows
// through write. The server has to record one request whose raw bytes equal the expected text with
// its port filled in.
TEST_P(RequestBytesTest, SendsExactlyTheHeadAndTheBody) {
    const HeadCase& headCase = GetParam();
    LoopbackHttpServer server;
    ConnectionOptions options = testOptions();
    // So that photos.example reaches the loopback server while the Host header keeps the name.
    options.resolver = loopbackForExampleNames;
    HttpConnection connection(options);

    ASSERT_EQ(connection.connect(headCase.host, server.port()), 0u);
    connection.openRequest(headCase.path, headCase.method);
    for (const std::string& header : headCase.headers)
        connection.addHeader(header);
    if (!headCase.extraHeader) {
        ASSERT_EQ(connection.sendRequest(headCase.writes.at(0)), 0u);
    } else {
        ASSERT_EQ(connection.beginRequest(headCase.extraHeader), 0u);
        for (const std::string& piece : headCase.writes)
            ASSERT_EQ(connection.write(piece), 0u);
        ASSERT_EQ(connection.endRequest(), 0u);
    }

    EXPECT_EQ(connection.statusCode(), 200u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].complete);
    EXPECT_EQ(requests[0].raw, replacePort(headCase.expected, server.port()));
}

// Added headers keep their order after Host and User-Agent. sendRequest puts Content-Length after
// them even for an empty body. beginRequest puts its argument last and adds no line for an empty
// one, and empty writes add no bytes. The method changes only the request line.
const HeadCase headCases[] = {
    {"WholeBodyWithAddedHeadersInOrder",
     "127.0.0.1",
     "/upload",
     {"Connection: Keep-Alive", "Content-Type: text/plain", "Accept: */*"},
     nullptr,
     {"name=value"},
     "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Connection: Keep-Alive\r\nContent-Type: text/plain\r\nAccept: */*\r\n"
     "Content-Length: 10\r\n\r\nname=value"},
    {"EmptyWholeBodyToANameKeepsTheName",
     "photos.example",
     "/api/v2/upload?via=test",
     {},
     nullptr,
     {""},
     "POST /api/v2/upload?via=test HTTP/1.1\r\nHost: photos.example:{port}\r\n"
     "User-Agent: RudEvEzeve\r\nContent-Length: 0\r\n\r\n"},
    {"ChunkedBodyHeaderComesAfterTheAddedOnes",
     "127.0.0.1",
     "/upload",
     {"Connection: Keep-Alive"},
     "Transfer-Encoding: chunked",
     {"5\r\nhello\r\n", "0\r\n\r\n"},
     "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Connection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    {"BegunBodyWithNoExtraHeaderAddsNoLine",
     "127.0.0.1",
     "/upload",
     {"Content-Length: 3"},
     "",
     {"a", "", "bc"},
     "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Content-Length: 3\r\n\r\nabc"},
    {"Get",
     "127.0.0.1",
     "/gallery",
     {},
     nullptr,
     {""},
     "GET /gallery HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Content-Length: 0\r\n\r\n",
     http::Method::Get},
    {"Options",
     "127.0.0.1",
     "/files/",
     {"Tus-Resumable: 1.0.0"},
     nullptr,
     {""},
     "OPTIONS /files/ HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Tus-Resumable: 1.0.0\r\nContent-Length: 0\r\n\r\n",
     http::Method::Options},
    {"Head",
     "127.0.0.1",
     "/files/ab12",
     {},
     nullptr,
     {""},
     "HEAD /files/ab12 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Content-Length: 0\r\n\r\n",
     http::Method::Head},
    {"PatchWithABegunBody",
     "127.0.0.1",
     "/files/ab12",
     {"Upload-Offset: 0"},
     "Content-Length: 5",
     {"he", "llo"},
     "PATCH /files/ab12 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Upload-Offset: 0\r\nContent-Length: 5\r\n\r\nhello",
     http::Method::Patch},
    {"Delete",
     "127.0.0.1",
     "/files/ab12",
     {},
     nullptr,
     {""},
     "DELETE /files/ab12 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: RudEvEzeve\r\n"
     "Content-Length: 0\r\n\r\n",
     http::Method::Delete},
};

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Requests, RequestBytesTest, testing::ValuesIn(headCases),
                         [](const testing::TestParamInfo<HeadCase>& info) {
                             return std::string(info.param.name);
                         });

// Uses a raw IPv6 listener and skips where ::1 cannot be bound. The test reads the bytes expected
// and closes without answering, so sendRequest, waiting for an answer, ends with
// ErrorConnectionAborted. The Host header brackets the address and keeps the port.
TEST(HttpConnectionIPv6, AddressGoesInBracketsInTheHostHeader) {
    Socket listener(AF_INET6);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    const std::uint16_t port = listener.port();

    HttpConnection connection(testOptions());
    Worker worker(connection, [&] {
        if (const std::uint32_t error = connection.connect("::1", port))
            return error;
        connection.openRequest("/upload");
        return connection.sendRequest("ab");
    });
    // Waits within bound for the worker's connection to be queued before accepting it, so a
    // connection that never comes fails the assertion instead of blocking.
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(bound.count())), 1);
    const int accepted = ::accept(listener.get(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const std::string expected =
        headFor("[::1]:" + std::to_string(port), "Content-Length: 2") + "ab";
    const std::string received = receiveFromSocket(accepted, expected.size());
    ::close(accepted);

    EXPECT_EQ(received, expected);
    EXPECT_EQ(worker.waitForResult(), std::optional<std::uint32_t>(http::ErrorConnectionAborted));
}

struct PiecesCase {
    const char* name;
    // Empty: the whole body of `total` bytes through sendRequest.
    std::vector<std::size_t> pieces;
    std::size_t total;
};

// Sizes run past writeBufferSize, so the body has to cross several buffer fills. The pieces of the
// last case add up to its total: for a buffer of b bytes, 1 + (b - 1) + 1 + b + (b + 1) + 7 = 3b +
// 9, with pieces just below, at and just above the buffer edge.
TEST(HttpConnectionBody, BodiesBeyondTheWriteBufferArriveExactly) {
    constexpr std::size_t buffer = HttpConnection::writeBufferSize;
    const PiecesCase cases[] = {
        {"WholeBodyOfSeveralBuffers", {}, 5 * buffer + 17},
        {"OneWriteOfSeveralBuffers", {3 * buffer + 5}, 3 * buffer + 5},
        {"PiecesAroundTheBufferEdge", {1, buffer - 1, 1, buffer, buffer + 1, 7}, 3 * buffer + 9},
    };
    for (const PiecesCase& piecesCase : cases) {
        SCOPED_TRACE(piecesCase.name);
        LoopbackHttpServer server;
        HttpConnection connection(testOptions());
        const std::string body = patterned(piecesCase.total);
        const std::string length = "Content-Length: " + std::to_string(body.size());

        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
        connection.openRequest("/upload");
        if (piecesCase.pieces.empty()) {
            ASSERT_EQ(connection.sendRequest(body), 0u);
        } else {
            ASSERT_EQ(connection.beginRequest(length), 0u);
            std::size_t offset = 0;
            for (const std::size_t piece : piecesCase.pieces) {
                // Each piece is a view into the body at the running offset.
                ASSERT_EQ(connection.write(std::string_view(body).substr(offset, piece)), 0u);
                offset += piece;
            }
            ASSERT_EQ(connection.endRequest(), 0u);
        }

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Compared through EXPECT_TRUE, so a mismatch prints only the short message rather than
        // both bodies.
        EXPECT_TRUE(requests[0].raw == headFor(server.address(), length) + body)
            << "the bytes on the wire differ from the head and the body written";
    }
}

// An open file holding `bytes`, made in memory.
int memoryFile(const std::string& bytes) {
    // Writes the bytes through the descriptor, which leaves its offset at the end; the tests
    // always give writeFile the offset to read from. A short write throws, and the caller closes
    // the descriptor.
    const int descriptor = ::memfd_create("body", MFD_CLOEXEC);
    if (descriptor < 0 ||
        ::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot make a file in memory");
    return descriptor;
}

// Part of a file goes out straight from it, in order with what is written around it, however
// far beyond the socket's buffers; a file that ends before the length promised fails the
// request rather than leave it short.
TEST(HttpConnectionBody, PartOfAFileGoesOutInOrderWithTheWrites) {
    // Nine MiB and three bytes, beyond the socket buffers, so the file part cannot go out in one
    // step.
    const std::string file = patterned(9 * 1024 * 1024 + 3);
    const int descriptor = memoryFile(file);
    struct FileCase {
        const char* name;
        std::uint64_t offset;
        std::uint64_t size;
    };
    const FileCase cases[] = {
        {"WholeFile", 0, file.size()},
        {"FromTheMiddle", 12345, 5 * 1024 * 1024 + 1},
        {"TheLastByte", file.size() - 1, 1},
    };
    // Each case puts the file part between two copied writes, so the wire has to carry "before|",
    // the part and "|after" in that order. The offsets cover the start, the middle (from 12345 for
    // 5 MiB + 1 bytes) and the last byte.
    for (const FileCase& fileCase : cases) {
        SCOPED_TRACE(fileCase.name);
        LoopbackHttpServer server;
        HttpConnection connection(testOptions());
        const std::string body = "before|" + file.substr(fileCase.offset, fileCase.size) + "|after";
        const std::string length = "Content-Length: " + std::to_string(body.size());
        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
        connection.openRequest("/upload");
        ASSERT_EQ(connection.beginRequest(length), 0u);
        ASSERT_EQ(connection.write("before|"), 0u);
        // The callback gets the number of file bytes sent so far, so its values never fall and the
        // last one equals the size asked for.
        std::vector<std::uint64_t> reported;
        ASSERT_EQ(connection.writeFile(descriptor, fileCase.offset, fileCase.size,
                                       [&](std::uint64_t sent) { reported.push_back(sent); }),
                  0u);
        ASSERT_EQ(connection.write("|after"), 0u);
        ASSERT_EQ(connection.endRequest(), 0u);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].raw == headFor(server.address(), length) + body)
            << "the bytes on the wire differ from the head and the body written";
        ASSERT_FALSE(reported.empty());
        EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
        EXPECT_EQ(reported.back(), fileCase.size);
    }

    // Asks for 100 bytes starting 10 before the file's end. Only 10 exist, so writeFile reports
    // ErrorConnectionAborted and endRequest then fails as well.
    LoopbackHttpServer server;
    HttpConnection connection(testOptions());
    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
    connection.openRequest("/upload");
    ASSERT_EQ(connection.beginRequest("Content-Length: 100"), 0u);
    EXPECT_EQ(connection.writeFile(descriptor, file.size() - 10, 100),
              http::ErrorConnectionAborted);
    EXPECT_NE(connection.endRequest(), 0u);
    ::close(descriptor);
}

// 256 chunks of 4096 bytes, each framed by the caller as "1000\r\n", data and "\r\n". The
// connection only passes the bytes through, and the server has to parse out the same chunks and
// body.
TEST(HttpConnectionBody, ManySmallChunkedWritesArriveExactly) {
    LoopbackHttpServer server;
    HttpConnection connection(testOptions());
    const std::string body = patterned(1024 * 1024);
    constexpr std::size_t chunk = 4096;

    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
    connection.openRequest("/upload");
    ASSERT_EQ(connection.beginRequest("Transfer-Encoding: chunked"), 0u);
    std::string framed;
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        const std::string piece = "1000\r\n" + body.substr(offset, chunk) + "\r\n";
        ASSERT_EQ(connection.write(piece), 0u);
        framed += piece;
    }
    ASSERT_EQ(connection.write("0\r\n\r\n"), 0u);
    ASSERT_EQ(connection.endRequest(), 0u);
    EXPECT_EQ(connection.statusCode(), 200u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].raw ==
                headFor(server.address(), "Transfer-Encoding: chunked") + framed + "0\r\n\r\n")
        << "the bytes on the wire differ from those written";
    // 1 MiB divided by 4096 gives 256 chunks of 4096 bytes each.
    EXPECT_EQ(requests[0].chunks, std::vector<std::size_t>(body.size() / chunk, chunk));
    EXPECT_TRUE(requests[0].body == body);
}

struct InPlaceCase {
    const char* name;
    std::size_t piece;
    // Pieces the scratch block holds; it is flushed, scribbled over and refilled when full.
    std::size_t piecesPerBlock;
    std::size_t total;
};

// Chunk framing copied, chunk data written in place from a block the caller reuses after each
// flush, as the uploader does: the wire carries every byte once, in order, never a byte that
// was scribbled over after the flush that sent it.
TEST(HttpConnectionBody, InPlaceAndCopiedWritesArriveInOrder) {
    // Each piece is framed by a copied size line and a copied line end around data written in
    // place from a reused block.
    constexpr std::size_t buffer = HttpConnection::writeBufferSize;
    const InPlaceCase cases[] = {
        // Ten pieces a block: blocks end between gathered writes, with pieces still waiting.
        {"PiecesOfAnUpload", 4096, 10, 1024 * 1024 + 1000},
        // Hundreds of buffers per gathered write, more than one system call takes.
        {"TinyPiecesManyBuffers", 7, 5'000, 150'001},
        {"PiecesLargerThanTheBuffer", 3 * buffer + 5, 2, 10 * buffer},
        // Blocks that gather well past the copy buffer before their flush sends them.
        {"BlocksBeyondTheCopyBuffer", 4096, 100, 2 * 1024 * 1024 + 77},
    };
    for (const InPlaceCase& test : cases) {
        SCOPED_TRACE(test.name);
        LoopbackHttpServer server;
        HttpConnection connection(testOptions());
        const std::string body = patterned(test.total);
        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
        connection.openRequest("/upload");
        ASSERT_EQ(connection.beginRequest("Transfer-Encoding: chunked"), 0u);

        std::string block(test.piece * test.piecesPerBlock, '\0');
        std::size_t filled = 0;
        std::size_t used = 0;
        std::vector<std::size_t> expectedChunks;
        for (std::size_t offset = 0; offset < body.size(); offset += test.piece) {
            // Once every byte of the block has been written, flushInPlace has to send everything
            // still pending before the block is overwritten with 'x'. An 'x' on the wire would
            // show a piece sent after its memory changed. On the first pass nothing is pending.
            if (used == filled) {
                ASSERT_EQ(connection.flushInPlace(), 0u);
                std::fill(block.begin(), block.end(), 'x');
                // The last block can be short. In PiecesOfAnUpload a block holds 40960 bytes and
                // 25 full blocks carry 1024000 of the 1049576 bytes. The last block holds 25576:
                // six pieces of 4096 and a final piece of 1000.
                filled = std::min(block.size(), body.size() - offset);
                body.copy(block.data(), filled, offset);
                used = 0;
            }
            // Only the last piece of the last block can be shorter than test.piece.
            const std::size_t piece = std::min(test.piece, filled - used);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece);
            // The copied size line, the in-place data and the copied line end have to reach the
            // wire in the order written.
            ASSERT_EQ(connection.write(size), 0u);
            ASSERT_EQ(connection.writeInPlace(std::as_bytes(std::span(block.data() + used, piece))),
                      0u);
            ASSERT_EQ(connection.write("\r\n"), 0u);
            used += piece;
            // Kept to build the expected wire bytes and to compare with the chunks the server
            // parsed.
            expectedChunks.push_back(piece);
        }
        ASSERT_EQ(connection.write("0\r\n\r\n"), 0u);
        ASSERT_EQ(connection.endRequest(), 0u);
        EXPECT_EQ(connection.statusCode(), 200u);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].raw == headFor(server.address(), "Transfer-Encoding: chunked") +
                                           chunkedLike(body, expectedChunks))
            << "the bytes on the wire differ from those written";
        EXPECT_EQ(requests[0].chunks, expectedChunks);
    }
}

// Sets only the status and the body; everything else keeps Behaviour's defaults.
Behaviour answer(unsigned status, std::string body) {
    Behaviour behaviour;
    behaviour.status = status;
    behaviour.body = std::move(body);
    return behaviour;
}

// A 200 answer whose body goes out in pieces of pieceSize bytes with pause between them.
Behaviour slowly(std::string body, std::size_t pieceSize, std::chrono::milliseconds pause) {
    Behaviour behaviour = answer(200, std::move(body));
    behaviour.bodyPieceSize = pieceSize;
    behaviour.piecePause = pause;
    return behaviour;
}

// For answers a well-formed server would not build: the bytes are given whole.
Behaviour rawAnswer(std::string bytes) {
    Behaviour behaviour;
    behaviour.rawAnswer = std::move(bytes);
    return behaviour;
}

std::string repeated(const std::string& text, std::size_t count) {
    std::string result;
    for (std::size_t index = 0; index < count; ++index)
        result += text;
    return result;
}

// Frames the body in chunks of one size, the last possibly shorter, followed by the ending chunk;
// chunkedLike instead takes a list of sizes.
std::string chunked(const std::string& body, std::size_t chunk) {
    std::string framed;
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        const std::string piece = body.substr(offset, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// sendResult is what sendRequest returns, status is the status code after it, and bodyResult is
// what readBody returns. body is compared only when bodyResult is 0.
struct AnswerCase {
    const char* name;
    Behaviour behaviour;
    std::chrono::milliseconds progressTimeout;
    std::uint32_t sendResult;
    unsigned status;
    std::uint32_t bodyResult;
    std::string body;
};

void PrintTo(const AnswerCase& answerCase, std::ostream* out) {
    *out << answerCase.name;
}

class AnswerTest : public testing::TestWithParam<AnswerCase> {};

// Every case sends the same small request and sets its own progress time-out.
TEST_P(AnswerTest, GivesTheStatusAndTheWholeBody) {
    const AnswerCase& answerCase = GetParam();
    LoopbackHttpServer server(answerCase.behaviour);
    ConnectionOptions options = testOptions();
    options.progressTimeout = answerCase.progressTimeout;
    HttpConnection connection(options);

    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
    connection.openRequest("/upload");
    ASSERT_EQ(connection.sendRequest("name=value"), answerCase.sendResult);
    EXPECT_EQ(connection.statusCode(), answerCase.status);
    std::string body;
    ASSERT_EQ(connection.readBody(body), answerCase.bodyResult);
    if (answerCase.bodyResult == 0) {
        EXPECT_TRUE(body == answerCase.body) << "body of " << body.size() << " bytes differs";
    }
}

// The largest body readBody accepts, as the cases at the limit and one byte past it show.
constexpr std::size_t limit = HttpConnection::responseBodyLimit;

// BodyInSlowPieces sends 3000 bytes as 30 pieces 40 ms apart, about 1.2 s in all against a 1 s
// progress time-out, so the time-out has to restart with each piece. A declared length too large
// for memory, a body one byte past the limit (chunked or not) and interim 100 answers beyond
// interimAnswerLimit are rejected as invalid. With no length, the body runs until the server
// closes. A body short of its length fails only at readBody, after a good status.
const AnswerCase answerCases[] = {
    {"OkWithBody", answer(200, "statusCode=0\r\nid=17\r\n"), bound, 0, 200, 0,
     "statusCode=0\r\nid=17\r\n"},
    {"ServerErrorWithBody", answer(500, "failed"), bound, 0, 500, 0, "failed"},
    {"EmptyBody", answer(200, ""), bound, 0, 200, 0, ""},
    // Thirty pieces take longer in all than the progress time-out, and none alone does.
    {"BodyInSlowPieces", slowly(patterned(3000), 100, 40ms), 1s, 0, 200, 0, patterned(3000)},
    {"BodyAtTheLimit", answer(200, patterned(limit)), bound, 0, 200, 0, patterned(limit)},
    {"BodyOverTheLimit", answer(200, patterned(limit + 1)), bound, 0, 200,
     http::ErrorInvalidServerResponse, ""},
    {"LengthBeyondAnyMemory",
     rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\nstatusCode=0"), bound, 0,
     200, http::ErrorInvalidServerResponse, ""},
    {"BodyEndedByClosing", rawAnswer("HTTP/1.1 200 OK\r\n\r\nstatusCode=0\r\n"), bound, 0, 200, 0,
     "statusCode=0\r\n"},
    {"ChunkedBody",
     rawAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunked(patterned(5000), 1000)),
     bound, 0, 200, 0, patterned(5000)},
    {"ChunkedBodyOverTheLimit",
     rawAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunked(patterned(limit + 1), 4096)),
     bound, 0, 200, http::ErrorInvalidServerResponse, ""},
    {"InterimAnswerIsSkipped",
     rawAnswer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"),
     bound, 0, 201, 0, "ok"},
    {"InterimAnswersUpToTheCap",
     rawAnswer(repeated("HTTP/1.1 100 Continue\r\n\r\n", HttpConnection::interimAnswerLimit) +
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
     bound, 0, 200, 0, "ok"},
    {"InterimAnswersBeyondTheCap",
     rawAnswer(repeated("HTTP/1.1 100 Continue\r\n\r\n", HttpConnection::interimAnswerLimit + 1) +
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
     bound, http::ErrorInvalidServerResponse, 0, http::ErrorInvalidServerResponse, ""},
    {"EndlessInterimAnswers",
     rawAnswer(repeated("HTTP/1.1 100 Continue\r\n\r\n", 2000) +
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
     bound, http::ErrorInvalidServerResponse, 0, http::ErrorInvalidServerResponse, ""},
    {"NotHttp", rawAnswer("SSH-2.0-Server\r\n\r\n"), bound, http::ErrorInvalidServerResponse, 0,
     http::ErrorInvalidServerResponse, ""},
    {"HeaderCutShort", rawAnswer("HTTP/1.1 200 OK\r\nContent-Le"), bound,
     http::ErrorConnectionAborted, 0, http::ErrorConnectionAborted, ""},
    {"BodyCutShort", rawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"), bound, 0, 200,
     http::ErrorConnectionAborted, ""},
};

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, testing::ValuesIn(answerCases),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.name);
                         });

struct HeaderCase {
    const char* name;
    http::Method method;
    std::string answer;
    std::uint32_t sendResult;
    // The headers looked up and what each must give; nullptr for none.
    std::vector<std::pair<const char*, const char*>> expected;
    std::uint32_t bodyResult;
    const char* body;
};

void PrintTo(const HeaderCase& headerCase, std::ostream* out) {
    *out << headerCase.name;
}

class AnswerHeaderTest : public testing::TestWithParam<HeaderCase> {};

// header() finds a header of the answer by name in any case. It gives nothing before an answer has
// come, or when no such header was sent.
TEST_P(AnswerHeaderTest, GivesTheAnswersHeadersByNameInAnyCase) {
    const HeaderCase& headerCase = GetParam();
    LoopbackHttpServer server(rawAnswer(headerCase.answer));
    HttpConnection connection(testOptions());

    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
    connection.openRequest("/files/", headerCase.method);
    // Nothing is known of an answer that has not come.
    EXPECT_EQ(connection.header("Upload-Offset"), std::nullopt);
    ASSERT_EQ(connection.sendRequest(""), headerCase.sendResult);
    for (const auto& [name, value] : headerCase.expected) {
        const std::optional<std::string> found = connection.header(name);
        if (value == nullptr) {
            EXPECT_EQ(found, std::nullopt) << name;
        } else {
            EXPECT_EQ(found, std::optional<std::string>(value)) << name;
        }
    }
    std::string body;
    EXPECT_EQ(connection.readBody(body), headerCase.bodyResult);
    if (headerCase.bodyResult == 0) {
        EXPECT_EQ(body, headerCase.body);
    }
}

// An answer whose header fields (after the status line, the empty line included) take `size`
// bytes.
std::string answerWithFieldsOf(std::size_t size) {
    // start is 32 bytes and end is 4, so the filler takes size minus 36 bytes: a size of 1000
    // gives 964 'f's. size has to be at least 36.
    const std::string start = "Tus-Resumable: 1.0.0\r\nX-Filler: ";
    const std::string end = "\r\n\r\n";
    return "HTTP/1.1 204 No Content\r\n" + start +
           std::string(size - start.size() - end.size(), 'f') + end;
}

// Among repeated headers, the first one wins. A HEAD answer has no body whatever Content-Length
// says, while a POST answer with that length waits for 4096 bytes that never come and is aborted.
// A header block at responseHeaderLimit passes; one 1024 bytes over fails at sendRequest and
// leaves no header known.
const HeaderCase headerCases[] = {
    {"AnyCaseFindsTheHeader",
     http::Method::Options,
     "HTTP/1.1 204 No Content\r\nTus-Resumable: 1.0.0\r\ntus-extension: creation,checksum\r\n"
     "TUS-MAX-SIZE: 1024\r\n\r\n",
     0,
     {{"tus-resumable", "1.0.0"},
      {"Tus-Extension", "creation,checksum"},
      {"Tus-Max-Size", "1024"},
      {"Tus-Version", nullptr}},
     0,
     ""},
    {"FirstOfRepeatedHeaders",
     http::Method::Patch,
     "HTTP/1.1 204 No Content\r\nUpload-Offset: 10\r\nUpload-Offset: 99\r\n\r\n",
     0,
     {{"upload-offset", "10"}},
     0,
     ""},
    {"HeadAnswerHasNoBodyWhateverItsLength",
     http::Method::Head,
     "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nUpload-Offset: 512\r\n\r\n",
     0,
     {{"Upload-Offset", "512"}, {"Content-Length", "4096"}},
     0,
     ""},
    {"PostAnswerOfThatLengthIsCutShort",
     http::Method::Post,
     "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nUpload-Offset: 512\r\n\r\n",
     0,
     {{"Upload-Offset", "512"}},
     http::ErrorConnectionAborted,
     ""},
    {"HeaderBlockAtTheLimit",
     http::Method::Options,
     answerWithFieldsOf(HttpConnection::responseHeaderLimit),
     0,
     {{"Tus-Resumable", "1.0.0"}},
     0,
     ""},
    // The parser holds to the limit within a few bytes, however the answer arrives in pieces.
    {"HeaderBlockOverTheLimit",
     http::Method::Options,
     answerWithFieldsOf(HttpConnection::responseHeaderLimit + 1024),
     http::ErrorInvalidServerResponse,
     {{"Tus-Resumable", nullptr}},
     http::ErrorInvalidServerResponse,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Headers, AnswerHeaderTest, testing::ValuesIn(headerCases),
                         [](const testing::TestParamInfo<HeaderCase>& info) {
                             return std::string(info.param.name);
                         });

// The server resets the connection part-way through the request. The write that meets the reset
// would raise SIGPIPE if the connection let it: this test then ends the whole process.
TEST(HttpConnectionBody, ConnectionClosedMidRequestIsAborted) {
    // The server closes after taking 64 KiB of the request. Every way of sending has to meet that
    // close as ErrorConnectionAborted and leave no status.
    Behaviour behaviour;
    behaviour.closeAfterBytes = 64 * 1024;
    const std::string body = patterned(4 * 1024 * 1024);
    // Far beyond the socket buffers, so that the file's bytes meet the closed connection.
    const std::string file(64 * 1024 * 1024, 'f');
    // The four ways to send a body: whole through sendRequest, framed chunks through write, chunk
    // data in place, and a file part.
    enum class Way { Whole, Writes, InPlace, File };
    for (const Way way : {Way::Whole, Way::Writes, Way::InPlace, Way::File}) {
        SCOPED_TRACE(way == Way::Whole     ? "whole body"
                     : way == Way::Writes  ? "body in writes"
                     : way == Way::InPlace ? "body written in place"
                                           : "body from a file");
        LoopbackHttpServer server(behaviour);
        HttpConnection connection(testOptions());
        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
        connection.openRequest("/upload");

        std::uint32_t first = 0;
        if (way == Way::Whole) {
            first = connection.sendRequest(body);
        } else if (way == Way::File) {
            // Written without MSG_NOSIGNAL: the process must not die of SIGPIPE.
            const int descriptor = memoryFile(file);
            ASSERT_EQ(connection.beginRequest("Content-Length: " + std::to_string(file.size())),
                      0u);
            // The descriptor is closed before endRequest, which reports the same error.
            first = connection.writeFile(descriptor, 0, file.size());
            ::close(descriptor);
            EXPECT_EQ(connection.endRequest(), http::ErrorConnectionAborted);
        } else if (way == Way::Writes) {
            ASSERT_EQ(connection.beginRequest("Transfer-Encoding: chunked"), 0u);
            // Stops at the first failed write; if every write went through, the failure shows at
            // endRequest instead.
            for (std::size_t offset = 0; offset < body.size() && first == 0; offset += 4096)
                first = connection.write("1000\r\n" + body.substr(offset, 4096) + "\r\n");
            if (first == 0)
                first = connection.endRequest();
            // endRequest called again after the failure gives the same error.
            EXPECT_EQ(connection.endRequest(), http::ErrorConnectionAborted);
        } else {
            ASSERT_EQ(connection.beginRequest("Transfer-Encoding: chunked"), 0u);
            const auto bytes = std::as_bytes(std::span(body.data(), body.size()));
            for (std::size_t offset = 0; offset < body.size() && first == 0; offset += 4096) {
                first = connection.write("1000\r\n");
                if (first == 0)
                    first = connection.writeInPlace(bytes.subspan(offset, 4096));
                if (first == 0)
                    first = connection.write("\r\n");
            }
            if (first == 0)
                first = connection.endRequest();
            // Every later step gives the same error and sends nothing.
            EXPECT_EQ(connection.writeInPlace(bytes.first(4096)), http::ErrorConnectionAborted);
            EXPECT_EQ(connection.flushInPlace(), http::ErrorConnectionAborted);
            EXPECT_EQ(connection.endRequest(), http::ErrorConnectionAborted);
        }
        // Whichever step met the close, the first error seen is ErrorConnectionAborted.
        EXPECT_EQ(first, http::ErrorConnectionAborted);
        std::string received;
        // No answer can be read after the failed send, and the status stays 0.
        EXPECT_EQ(connection.readBody(received), http::ErrorConnectionAborted);
        EXPECT_EQ(connection.statusCode(), 0u);
    }
}

// A service that refuses a body it will not read to its end answers first, then closes: the
// write that meets the closed connection fails, and the answer is still there to read.
TEST(HttpConnectionBody, AnAnswerSentBeforeTheServerClosedMidRequestIsRead) {
    Behaviour behaviour;
    behaviour.closeAfterBytes = 64 * 1024;
    // The answer goes out once 64 KiB of the request are in, and the connection closes after it.
    behaviour.answerBeforeClose = true;
    behaviour.body = "statusCode=1\r\nerrorText=The file is too large.\r\n";
    // Far more than loopback's socket buffers can take in (a few MiB each way), so that the
    // write cannot end before the server's close reaches it.
    const std::string body = patterned(32 * 1024 * 1024);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole body" : "body in writes");
        LoopbackHttpServer server(behaviour);
        HttpConnection connection(testOptions());
        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
        connection.openRequest("/upload");

        std::uint32_t first = 0;
        if (whole) {
            first = connection.sendRequest(body);
        } else {
            ASSERT_EQ(connection.beginRequest("Transfer-Encoding: chunked"), 0u);
            for (std::size_t offset = 0; offset < body.size() && first == 0; offset += 4096)
                first = connection.write("1000\r\n" + body.substr(offset, 4096) + "\r\n");
            if (first == 0)
                first = connection.endRequest();
        }
        // The send still reports the close; the answer then has to be fetched through
        // readEarlyAnswer.
        ASSERT_EQ(first, http::ErrorConnectionAborted);

        // Reads the answer that came before the close. After it, statusCode and readBody work as
        // they do after a normal send.
        ASSERT_EQ(connection.readEarlyAnswer(), 0u);
        EXPECT_EQ(connection.statusCode(), 200u);
        std::string received;
        EXPECT_EQ(connection.readBody(received), 0u);
        EXPECT_EQ(received, behaviour.body);
        // Nothing more is sent.
        EXPECT_EQ(connection.write("more"), http::ErrorIncorrectState);
    }
}

// When the server closes without answering, readEarlyAnswer fails and the status stays 0. After
// that, readBody and a second readEarlyAnswer both report ErrorConnectionAborted.
TEST(HttpConnectionBody, WithoutAnAnswerTheFailedWriteStands) {
    Behaviour behaviour;
    behaviour.closeAfterBytes = 64 * 1024;
    LoopbackHttpServer server(behaviour);
    HttpConnection connection(testOptions());
    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
    connection.openRequest("/upload");

    ASSERT_EQ(connection.sendRequest(patterned(4 * 1024 * 1024)), http::ErrorConnectionAborted);
    EXPECT_NE(connection.readEarlyAnswer(), 0u);
    EXPECT_EQ(connection.statusCode(), 0u);
    std::string received;
    EXPECT_EQ(connection.readBody(received), http::ErrorConnectionAborted);
    EXPECT_EQ(connection.readEarlyAnswer(), http::ErrorConnectionAborted);
}

// Which port a case connects to: one that refuses, or the live server's.
enum class Port { Refusing, Live };

struct ConnectCase {
    const char* name;
    Port port;
    const char* host;
    http::Resolver resolver;
    std::uint32_t expected;
};

// A connection can be reused only after its answer's body has been read. reuse clears the earlier
// answer, so statusCode is 0 until the next send, and headers added for the first request do not
// carry over. The server has to see both requests over one connection.
TEST(HttpConnectionReuse, ASecondRequestGoesOverTheConnectionKeptOpen) {
    LoopbackHttpServer server(answer(200, "done"));
    HttpConnection connection(testOptions());
    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), http::ErrorNone);
    connection.openRequest("/one", http::Method::Patch);
    connection.addHeader("X-First: yes");
    ASSERT_EQ(connection.sendRequest(std::string_view("abc")), http::ErrorNone);
    EXPECT_FALSE(connection.reuse()) << "its body not read yet";
    std::string body;
    ASSERT_EQ(connection.readBody(body), http::ErrorNone);
    ASSERT_TRUE(connection.reuse());
    EXPECT_EQ(connection.statusCode(), 0u) << "the answer before is gone";

    connection.openRequest("/two", http::Method::Post);
    connection.addHeader("X-Second: yes");
    ASSERT_EQ(connection.sendRequest(std::string_view("de")), http::ErrorNone);
    EXPECT_EQ(connection.statusCode(), 200u);
    ASSERT_EQ(connection.readBody(body), http::ErrorNone);
    EXPECT_EQ(body, "done");
    EXPECT_EQ(server.connectionCount(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].head.starts_with("PATCH /one HTTP/1.1\r\n"));
    EXPECT_EQ(requests[0].body, "abc");
    EXPECT_TRUE(requests[1].head.starts_with("POST /two HTTP/1.1\r\n"));
    EXPECT_NE(requests[1].head.find("\r\nX-Second: yes\r\n"), std::string::npos);
    EXPECT_EQ(requests[1].head.find("X-First"), std::string::npos);
    EXPECT_EQ(requests[1].body, "de");
}

// A connection is used again only when the answer says it may be, and ended where it seems to.
TEST(HttpConnectionReuse, OnlyAConnectionTheServerKeepsOpenIsUsedAgain) {
    // Each answer makes the connection unfit for reuse: a close asked for, HTTP/1.0 without
    // keep-alive, bytes beyond the answer's end, or a body that only the close can end.
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"closed by the server", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 204 No Content\r\n\r\n"},
        {"bytes after the answer", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
        {"a body without a length", "HTTP/1.1 200 OK\r\n\r\nto the end"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        LoopbackHttpServer server(rawAnswer(one.answer));
        HttpConnection connection(testOptions());
        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), http::ErrorNone);
        connection.openRequest("/", http::Method::Post);
        ASSERT_EQ(connection.sendRequest(std::string_view()), http::ErrorNone);
        std::string body;
        // readBody's result is not checked; only reuse's answer matters here.
        connection.readBody(body);
        EXPECT_FALSE(connection.reuse());
    }
    // Nor one that failed.
    HttpConnection failed(testOptions());
    // connect only has to fail; a connection that never connected is not reused.
    EXPECT_NE(failed.connect("127.0.0.1", 1), http::ErrorNone);
    EXPECT_FALSE(failed.reuse());
}

// A name that resolves to nothing, to nothing parsable or through a resolver that throws fails as
// ErrorNameNotResolved, and so does an empty host. A refused port, reached by address or by name,
// fails as ErrorCannotConnect. When the first address refuses, the next one is tried.
TEST(HttpConnectionConnect, GivesTheReasonAConnectionFailed) {
    const ConnectCase cases[] = {
        {"RefusedPort", Port::Refusing, "127.0.0.1", http::systemResolver,
         http::ErrorCannotConnect},
        {"RefusedPortByName", Port::Refusing, "photos.example", loopbackForExampleNames,
         http::ErrorCannotConnect},
        {"NameWithNoAddresses", Port::Live, "photos.example",
         [](const std::string&) { return std::vector<std::string>(); }, http::ErrorNameNotResolved},
        {"NameWithNoUsableAddress", Port::Live, "photos.example",
         [](const std::string&) {
             return std::vector<std::string>{"not an address", ""};
         },
         http::ErrorNameNotResolved},
        {"ResolverThatThrows", Port::Live, "photos.example",
         [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("x"); },
         http::ErrorNameNotResolved},
        {"EmptyHost", Port::Live, "", http::systemResolver, http::ErrorNameNotResolved},
        // 127.0.0.2 is loopback too, but the server listens on 127.0.0.1 alone.
        {"LaterAddressWhenTheFirstRefuses", Port::Live, "photos.example",
         [](const std::string&) {
             return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
         },
         0},
    };
    LoopbackHttpServer server;
    RefusingPort refusing;
    for (const ConnectCase& connectCase : cases) {
        SCOPED_TRACE(connectCase.name);
        ConnectionOptions options = testOptions();
        // Each case sets its own name lookup; http::systemResolver serves the numeric hosts and
        // the empty host.
        options.resolver = connectCase.resolver;
        HttpConnection connection(options);
        const std::uint16_t port = connectCase.port == Port::Live ? server.port() : refusing.port();

        EXPECT_EQ(connection.connect(connectCase.host, port), connectCase.expected);
        // A failed connection stays failed; a good one goes on to send.
        connection.openRequest("/upload");
        // sendRequest repeats connect's result: the same error after a failure, or 0 with the
        // request sent after a success.
        EXPECT_EQ(connection.sendRequest("x"), connectCase.expected);
    }
}

// Numeric addresses come back unchanged, one each, and a name under .invalid gives an empty list.
TEST(HttpConnectionConnect, SystemResolverGivesNumericAddresses) {
    EXPECT_EQ(http::systemResolver("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(http::systemResolver("::1"), std::vector<std::string>{"::1"});
    EXPECT_TRUE(http::systemResolver("lumivista-test.invalid").empty());
}

// RFC 6761 keeps ".invalid" from ever resolving, on line or off.
TEST(HttpConnectionConnect, NameUnderInvalidIsNotResolved) {
    // The lookup runs on a Worker so that a resolver hanging past bound skips the test instead of
    // holding it; the Worker's destructor then cancels the connection.
    HttpConnection connection(testOptions());
    Worker worker(connection, [&] { return connection.connect("lumivista-test.invalid", 80); });
    const std::optional<std::uint32_t> result = worker.waitForResult();
    if (!result)
        GTEST_SKIP() << "this machine's resolver did not answer within the bound";
    EXPECT_EQ(*result, http::ErrorNameNotResolved);
}

// Steps out of order fail, and send nothing.
struct OrderCase {
    const char* name;
    // Runs a sequence whose last step is out of order and returns that step's result.
    std::uint32_t (*steps)(HttpConnection& connection, std::uint16_t port);
};

// The last step of each sequence has to give ErrorIncorrectState. Any request the server recorded
// has to carry no bytes, since a step refused for its order sends nothing; this includes a second
// connect and a second beginRequest.
TEST(HttpConnectionOrder, StepsOutOfOrderAreRefused) {
    const OrderCase cases[] = {
        {"SendBeforeConnecting",
         [](HttpConnection& connection, std::uint16_t) {
             connection.openRequest("/upload");
             return connection.sendRequest("x");
         }},
        {"ConnectTwice",
         [](HttpConnection& connection, std::uint16_t port) {
             connection.connect("127.0.0.1", port);
             return connection.connect("127.0.0.1", port);
         }},
        {"SendWithoutOpeningARequest",
         [](HttpConnection& connection, std::uint16_t port) {
             connection.connect("127.0.0.1", port);
             return connection.sendRequest("x");
         }},
        {"WriteBeforeBeginning",
         [](HttpConnection& connection, std::uint16_t port) {
             connection.connect("127.0.0.1", port);
             connection.openRequest("/upload");
             return connection.write("x");
         }},
        {"EndBeforeBeginning",
         [](HttpConnection& connection, std::uint16_t port) {
             connection.connect("127.0.0.1", port);
             connection.openRequest("/upload");
             return connection.endRequest();
         }},
        {"BodyBeforeTheAnswer",
         [](HttpConnection& connection, std::uint16_t port) {
             connection.connect("127.0.0.1", port);
             std::string body;
             return connection.readBody(body);
         }},
        {"BeginAfterBeginning",
         [](HttpConnection& connection, std::uint16_t port) {
             connection.connect("127.0.0.1", port);
             connection.openRequest("/upload");
             connection.beginRequest("");
             return connection.beginRequest("");
         }},
    };
    for (const OrderCase& orderCase : cases) {
        SCOPED_TRACE(orderCase.name);
        LoopbackHttpServer server;
        HttpConnection connection(testOptions());
        EXPECT_EQ(orderCase.steps(connection, server.port()), http::ErrorIncorrectState);
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.raw, "");
        }
    }
}

// A line break inside the path or a header line would let its text be read as headers of its
// own; such a request is refused whole and the connection stays ready for a proper one.
TEST(HttpConnectionOrder, LineBreaksInsideTheHeadAreRefused) {
    struct BrokenCase {
        const char* name;
        const char* path;
        const char* header;
        const char* extraHeader; // nullptr: sendRequest
    };
    // A blank in the path is refused because it would end the path in the request line. A line
    // break is refused whether it stands alone or follows a carriage return, and whether it is in
    // an added header, in beginRequest's header or in the path.
    const BrokenCase cases[] = {
        {"HeaderWithCarriageReturnAndLineFeed", "/upload", "X-Note: a\r\nInjected: b", nullptr},
        {"HeaderWithLineFeed", "/upload", "X-Note: a\nInjected: b", nullptr},
        {"ExtraHeaderWithLineFeed", "/upload", "X-Note: a",
         "Transfer-Encoding: chunked\nInjected: b"},
        {"PathWithBlank", "/up load", "X-Note: a", nullptr},
        {"PathWithLineBreak", "/upload\r\nInjected: b", "X-Note: a", ""},
    };
    for (const BrokenCase& brokenCase : cases) {
        SCOPED_TRACE(brokenCase.name);
        LoopbackHttpServer server;
        HttpConnection connection(testOptions());
        ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
        connection.openRequest(brokenCase.path);
        connection.addHeader(brokenCase.header);
        EXPECT_EQ(brokenCase.extraHeader ? connection.beginRequest(brokenCase.extraHeader)
                                         : connection.sendRequest("x"),
                  http::ErrorInvalidHeader);

        // openRequest starts over: the refused request's added header is gone, so the proper
        // request's bytes carry no X-Note line.
        connection.openRequest("/upload");
        ASSERT_EQ(connection.sendRequest("x"), 0u);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].raw, headFor(server.address(), "Content-Length: 1") + "x");
    }
}

// The host goes into the Host header: a line break there would add headers of its own, and
// no name with a control character or a blank is worth a lookup.
TEST(HttpConnectionOrder, ControlCharactersInTheHostAreRefused) {
    // Line breaks, a NUL, a blank, a tab, DEL and an escape sequence. The NUL case is built with
    // its length, 15, since a literal would end at the NUL.
    const std::string hosts[] = {
        "photos.example\r\nX-Injected: yes",
        "photos.example\n",
        std::string("photos\0.example", 15),
        "photos .example",
        "photos\t.example",
        "photos\x7f.example",
        "photos\x1b[31m.example",
    };
    LoopbackHttpServer server;
    for (const std::string& host : hosts) {
        SCOPED_TRACE(testing::PrintToString(host));
        // Atomic because the lookup may run on a thread other than the test's; every host has to
        // be refused before any lookup.
        std::atomic<int> lookups = 0;
        ConnectionOptions options = testOptions();
        options.resolver = [&lookups](const std::string&) {
            ++lookups;
            return std::vector<std::string>{"127.0.0.1"};
        };
        HttpConnection connection(options);
        EXPECT_EQ(connection.connect(host, server.port()), http::ErrorInvalidHeader);
        connection.openRequest("/upload");
        EXPECT_EQ(connection.sendRequest("x"), http::ErrorInvalidHeader);
        EXPECT_EQ(lookups, 0);
    }
    // Across all the hosts, no connection may reach the server within 200 ms.
    EXPECT_FALSE(server.waitForConnections(1, 200ms)) << "a refused host was connected to";
}

struct TimeoutCase {
    const char* name;
    std::uint32_t (*steps)(HttpConnection& connection, std::uint16_t port);
    bool stalledListener;
    Behaviour behaviour;
};

// Writes until a write fails, far beyond what any socket buffers hold.
std::uint32_t writeUntilFailure(HttpConnection& connection, Progress* progress = nullptr) {
    // Up to 65536 writes of one buffer each, far more than the socket buffers hold. Returns the
    // first error, or 0 if every write went through; Progress, when given, counts only the writes
    // that returned.
    const std::string piece = patterned(HttpConnection::writeBufferSize);
    for (int count = 0; count < 64 * 1024; ++count) {
        if (const std::uint32_t error = connection.write(piece))
            return error;
        if (progress)
            progress->add(piece.size());
    }
    return 0;
}

// Sends a file of 64 MiB, far beyond what the socket buffers hold.
std::uint32_t writeFileUntilFailure(HttpConnection& connection, Progress* progress = nullptr) {
    // ftruncate gives 64 MiB of zeros without writing them. The descriptor is closed whatever
    // writeFile returns.
    const int descriptor = ::memfd_create("body", MFD_CLOEXEC);
    if (descriptor < 0 || ::ftruncate(descriptor, 64 * 1024 * 1024) != 0)
        throw std::runtime_error("cannot make a file in memory");
    std::uint64_t reported = 0;
    const std::uint32_t error =
        connection.writeFile(descriptor, 0, 64 * 1024 * 1024, [&](std::uint64_t sent) {
            // The callback reports the total sent, so only the increase since the last report is
            // added to progress.
            if (progress)
                progress->add(static_cast<std::size_t>(sent - reported));
            reported = sent;
        });
    ::close(descriptor);
    return error;
}

// The server never reads the request and has receiveBufferSize at 4096, so the writer's side fills
// soon and a write blocks.
Behaviour neverRead() {
    Behaviour behaviour;
    behaviour.readRequest = false;
    behaviour.receiveBufferSize = 4096;
    return behaviour;
}

// Connects to the loopback port and opens a request for /upload.
std::uint32_t connectAndOpen(HttpConnection& connection, std::uint16_t port) {
    // The request is opened only after a successful connect.
    const std::uint32_t error = connection.connect("127.0.0.1", port);
    if (error == 0)
        connection.openRequest("/upload");
    return error;
}

// The server is told not to answer the request it takes.
Behaviour neverAnswer() {
    Behaviour behaviour;
    behaviour.answer = false;
    return behaviour;
}

// Both time-outs are 200 ms. Each case blocks in a different step: a connect never accepted,
// writes or a file never read, an answer never sent, and a body whose next 5-byte piece would come
// only after 60 s. Every case has to end with ErrorTimeout.
TEST(HttpConnectionTimeout, StepWithoutProgressTimesOut) {
    const TimeoutCase cases[] = {
        {"ConnectNeverAccepted",
         [](HttpConnection& connection, std::uint16_t port) {
             return connection.connect("127.0.0.1", port);
         },
         true,
         {}},
        {"WriteNeverRead",
         [](HttpConnection& connection, std::uint16_t port) {
             if (const std::uint32_t error = connectAndOpen(connection, port))
                 return error;
             if (const std::uint32_t error = connection.beginRequest(""))
                 return error;
             return writeUntilFailure(connection);
         },
         false, neverRead()},
        {"FileNeverRead",
         [](HttpConnection& connection, std::uint16_t port) {
             if (const std::uint32_t error = connectAndOpen(connection, port))
                 return error;
             if (const std::uint32_t error = connection.beginRequest(""))
                 return error;
             return writeFileUntilFailure(connection);
         },
         false, neverRead()},
        {"AnswerNeverSent",
         [](HttpConnection& connection, std::uint16_t port) {
             if (const std::uint32_t error = connectAndOpen(connection, port))
                 return error;
             return connection.sendRequest("x");
         },
         false, neverAnswer()},
        {"BodyStopsPartWay",
         [](HttpConnection& connection, std::uint16_t port) {
             if (const std::uint32_t error = connectAndOpen(connection, port))
                 return error;
             if (const std::uint32_t error = connection.sendRequest("x"))
                 return error;
             std::string body;
             return connection.readBody(body);
         },
         false, slowly("first piece, then silence", 5, 60s)},
    };
    for (const TimeoutCase& timeoutCase : cases) {
        SCOPED_TRACE(timeoutCase.name);
        // A case uses either the stalled listener or a server, never both.
        std::optional<StalledListener> stalled;
        std::optional<LoopbackHttpServer> server;
        if (timeoutCase.stalledListener)
            stalled.emplace();
        else
            server.emplace(timeoutCase.behaviour);
        ConnectionOptions options;
        options.connectTimeout = 200ms;
        options.progressTimeout = 200ms;
        HttpConnection connection(options);
        const std::uint16_t port = stalled ? stalled->port() : server->port();

        Worker worker(connection, [&] { return timeoutCase.steps(connection, port); });
        EXPECT_EQ(worker.waitForResult(), std::optional<std::uint32_t>(http::ErrorTimeout));
        // A time-out does not mark the connection cancelled; the Worker's destructor cancels it
        // only afterwards.
        EXPECT_FALSE(connection.cancelled());
    }
}

// A body that trickles in, each piece well within the progress time-out, still has to end
// within the answer's own time-out.
TEST(HttpConnectionTimeout, AnswerThatTricklesOnTooLongTimesOut) {
    // 400 one-byte pieces 10 ms apart take about 4 s, with each gap far inside the 30 s progress
    // time-out, so only the 300 ms answer time-out can end the read. The status line had already
    // arrived, so statusCode is 200.
    LoopbackHttpServer server(slowly(patterned(400), 1, 10ms));
    ConnectionOptions options = testOptions();
    options.answerTimeout = 300ms;
    HttpConnection connection(options);

    Worker worker(connection, [&] {
        if (const std::uint32_t error = connectAndOpen(connection, server.port()))
            return error;
        if (const std::uint32_t error = connection.sendRequest("x"))
            return error;
        std::string body;
        return connection.readBody(body);
    });
    EXPECT_EQ(worker.waitForResult(), std::optional<std::uint32_t>(http::ErrorTimeout));
    EXPECT_EQ(connection.statusCode(), 200u);
}

// Whether this machine has a TCP connection to the loopback port waiting for its SYN to be
// answered, as /proc/net/tcp shows it: "0100007F:<port in hexadecimal>" with state 02.
bool connectAttemptPending(std::uint16_t port) {
    // Reads the kernel's IPv4 TCP table, where addresses are hexadecimal; the stalled listener is
    // IPv4, so this table is the one to read.
    std::ifstream table("/proc/net/tcp");
    char remote[32];
    // The port is written as four uppercase hexadecimal digits, so port 8080 gives
    // "0100007F:1F90".
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remoteAddress, state;
        // The first four columns are the slot, the local address, the remote address and the
        // state; a line that does not parse this far is skipped.
        if (fields >> slot >> local >> remoteAddress >> state && remoteAddress == remote &&
            state == "02")
            return true;
    }
    return false;
}

// The kernel tells no one when a SYN goes out, so its table is looked at until it shows one,
// within the bound.
bool waitForConnectAttempt(std::uint16_t port) {
    // Looks again every 10 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!connectAttemptPending(port)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// What a cancelled step needs around it, kept alive until the worker has been joined.
struct CancelScene {
    // Held by shared pointer so that a lookup left behind can still use the gate after the scene
    // is gone.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Each case builds, in prepare, only the server or the stalled listener it needs.
    std::optional<LoopbackHttpServer> server;
    std::optional<StalledListener> stalled;
    Progress progress;
};

// Lets a lookup left behind by its cancelled connection end.
struct GateRelease {
    std::shared_ptr<Gate> gate;
    // Lets any lookup held in enter return, whether or not the connection still waits for it.
    ~GateRelease() { gate->release(); }
};

struct CancelCase {
    const char* name;
    // Runs before the connection is built, so it can still change the options.
    void (*prepare)(CancelScene& scene, ConnectionOptions& options);
    std::uint32_t (*steps)(CancelScene& scene, HttpConnection& connection);
    // Waits, within the bound, until the steps are stuck in the step to cancel.
    bool (*waitUntilBlocked)(CancelScene& scene);
};

void PrintTo(const CancelCase& cancelCase, std::ostream* out) {
    *out << cancelCase.name;
}

// beginRequest with an empty argument adds no header line.
std::uint32_t connectAndBegin(CancelScene& scene, HttpConnection& connection) {
    if (const std::uint32_t error = connection.connect("127.0.0.1", scene.server->port()))
        return error;
    connection.openRequest("/upload");
    return connection.beginRequest("");
}

// Reads the body after sending, so against a server that never answers, the step stays stuck in
// sendRequest.
std::uint32_t connectAndSend(CancelScene& scene, HttpConnection& connection) {
    if (const std::uint32_t error = connection.connect("127.0.0.1", scene.server->port()))
        return error;
    connection.openRequest("/upload");
    if (const std::uint32_t error = connection.sendRequest("x"))
        return error;
    std::string body;
    return connection.readBody(body);
}

class CancelTest : public testing::TestWithParam<CancelCase> {};

// The test waits until the step is known to be stuck, cancels from this thread, and expects the
// step to return ErrorCancelled within bound with the connection marked cancelled.
TEST_P(CancelTest, StuckStepReturnsAtOnceAsCancelled) {
    const CancelCase& cancelCase = GetParam();
    CancelScene scene;
    // Far beyond the bound, so that only the cancel can end the step in time, yet short
    // enough that a connection deaf to it still lets a failing test end.
    ConnectionOptions options;
    options.connectTimeout = 20s;
    options.progressTimeout = 20s;
    cancelCase.prepare(scene, options);
    HttpConnection connection(options);
    Worker worker(connection, [&] { return cancelCase.steps(scene, connection); });
    // Before the worker is joined, as a lookup deaf to the cancel would block it forever.
    const GateRelease releaseLookup{scene.gate};
    // When the step is not seen stuck within bound, the test fails rather than cancelling too
    // early.
    ASSERT_TRUE(cancelCase.waitUntilBlocked(scene));

    connection.cancel();

    EXPECT_EQ(worker.waitForResult(), std::optional<std::uint32_t>(http::ErrorCancelled));
    EXPECT_TRUE(connection.cancelled());
}

// Each case tells that its step is stuck in its own way: the lookup entered the gate, a SYN waits
// in the kernel's table, writes stopped after at least one buffer, or the server holds the request
// unanswered. The Lookup case's port is never reached.
const CancelCase cancelCases[] = {
    {"Lookup",
     [](CancelScene& scene, ConnectionOptions& options) {
         options.resolver = [gate = scene.gate](const std::string&) {
             gate->enter();
             return std::vector<std::string>{"127.0.0.1"};
         };
     },
     [](CancelScene&, HttpConnection& connection) {
         return connection.connect("photos.example", 9);
     },
     [](CancelScene& scene) { return scene.gate->waitUntilEntered(); }},
    {"Connect", [](CancelScene& scene, ConnectionOptions&) { scene.stalled.emplace(); },
     [](CancelScene& scene, HttpConnection& connection) {
         return connection.connect("127.0.0.1", scene.stalled->port());
     },
     [](CancelScene& scene) { return waitForConnectAttempt(scene.stalled->port()); }},
    {"WriteNeverRead",
     [](CancelScene& scene, ConnectionOptions&) { scene.server.emplace(neverRead()); },
     [](CancelScene& scene, HttpConnection& connection) {
         if (const std::uint32_t error = connectAndBegin(scene, connection))
             return error;
         return writeUntilFailure(connection, &scene.progress);
     },
     [](CancelScene& scene) {
         return scene.progress.waitUntilStalled(HttpConnection::writeBufferSize);
     }},
    {"FileNeverRead",
     [](CancelScene& scene, ConnectionOptions&) { scene.server.emplace(neverRead()); },
     [](CancelScene& scene, HttpConnection& connection) {
         if (const std::uint32_t error = connectAndBegin(scene, connection))
             return error;
         return writeFileUntilFailure(connection, &scene.progress);
     },
     [](CancelScene& scene) {
         return scene.progress.waitUntilStalled(HttpConnection::writeBufferSize);
     }},
    {"AnswerNeverSent",
     [](CancelScene& scene, ConnectionOptions&) { scene.server.emplace(neverAnswer()); },
     connectAndSend, [](CancelScene& scene) { return scene.server->waitForRequests(1); }},
};

INSTANTIATE_TEST_SUITE_P(Steps, CancelTest, testing::ValuesIn(cancelCases),
                         [](const testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.name);
                         });

// Cancelled before any step, the connection refuses every step with ErrorCancelled, connect
// included, and never reaches the server. The Worker returns ErrorCancelled only when all six
// results are ErrorCancelled.
TEST(HttpConnectionCancel, CancelBeforeConnectingFailsEveryStepAtOnce) {
    LoopbackHttpServer server;
    HttpConnection connection(testOptions());
    connection.cancel();
    EXPECT_TRUE(connection.cancelled());

    Worker worker(connection, [&] {
        std::vector<std::uint32_t> results;
        results.push_back(connection.connect("127.0.0.1", server.port()));
        connection.openRequest("/upload");
        connection.addHeader("Connection: Keep-Alive");
        results.push_back(connection.sendRequest("x"));
        results.push_back(connection.beginRequest("Transfer-Encoding: chunked"));
        results.push_back(connection.write("1\r\nx\r\n"));
        results.push_back(connection.endRequest());
        std::string body;
        results.push_back(connection.readBody(body));
        const bool allCancelled = std::all_of(results.begin(), results.end(), [](auto result) {
            return result == http::ErrorCancelled;
        });
        return allCancelled ? std::uint32_t(http::ErrorCancelled) : std::uint32_t(0);
    });

    EXPECT_EQ(worker.waitForResult(), std::optional<std::uint32_t>(http::ErrorCancelled));
    EXPECT_EQ(connection.statusCode(), 0u);
    EXPECT_EQ(server.connectionCount(), 0u);
}

// Connected but cancelled before sending: sendRequest and beginRequest return ErrorCancelled, and
// no byte reaches the server within 200 ms.
TEST(HttpConnectionCancel, CancelBetweenStepsSendsNothingMore) {
    LoopbackHttpServer server;
    HttpConnection connection(testOptions());
    ASSERT_EQ(connection.connect("127.0.0.1", server.port()), 0u);
    // Waits until the server holds the connection, so that seeing no bytes later does not just
    // mean the connection was still being set up.
    ASSERT_TRUE(server.waitForConnections(1));
    connection.openRequest("/upload");

    connection.cancel();

    EXPECT_EQ(connection.sendRequest("x"), http::ErrorCancelled);
    EXPECT_EQ(connection.beginRequest(""), http::ErrorCancelled);
    EXPECT_FALSE(server.waitForBytes(1, 200ms)) << "a cancelled connection sent bytes";
}

} // namespace
