/*
 * Drives a running TestService over raw loopback sockets to check how its connections deal with
 * bad and slow clients. The cases cover over-long chunk lines, transfer encodings that could
 * smuggle a second request, and uploads refused before their end. They also cover per-address
 * connection caps, bodies cut off for slowness or for forms that take too long, photo reads that
 * wait without blocking the one connection thread, and client addresses taken from trusted
 * proxies. Client connects from a chosen loopback address, and EndlessSender floods it from a
 * thread while the test reads the answer, whether the connection closed, and the service's log
 * lines.
 */
#include "RetryAfter.h"
#include "ServerTestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The multipart boundary of every body built here; each Content-Type head must name this same
// string.
const std::string boundary = "---------------------------11111222223333";

// A client connection to the service on loopback, from a source address of the test's
// choosing (all of 127.0.0.0/8 reaches the loopback interface), so that several clients can
// be told apart by address.
class Client final {
public:
    Client(std::uint16_t port, const char* from = "127.0.0.1") {
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        // A send that the service never takes must not hold the test for ever.
        const timeval bound{30, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The source is bound before connecting, so the service sees the chosen address; connected
        // is true only when both steps succeed.
        connected =
            ::bind(descriptor, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
            ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(descriptor); }
    // Copying is deleted so that two objects never close one descriptor.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when the connection no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the rest is sent again. MSG_NOSIGNAL turns
            // a write to a closed connection into an error instead of a SIGPIPE that would end the
            // process, and the send time-out makes a stalled write fail after 30 s.
            const ssize_t count = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

    // What arrives until the service ends the connection (closed), or until the bound passes.
    struct Received {
        std::string bytes;
        bool closed = false;
    };
    Received receiveUntilClosed(std::chrono::milliseconds bound = 30s) {
        Received received;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{descriptor, POLLIN, 0};
            // Polls in slices of 100 ms so the deadline is checked even when nothing arrives; when
            // the bound passes, closed stays false with whatever came.
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
            // Zero is the service's orderly close, and a negative count is a reset or error; both
            // count as closed.
            if (count <= 0) {
                received.closed = true;
                break;
            }
            received.bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return received;
    }

    bool connected = false;
    int descriptor = -1;
};

// Sends `start`, then `filler` again and again until the connection stops taking it or `most`
// bytes were sent, on a thread of its own, while the test reads what comes back.
class EndlessSender final {
public:
    EndlessSender(Client& client, std::string start, std::string filler, std::uint64_t most)
        : thread([&client, start = std::move(start), filler = std::move(filler), most, this] {
              if (!client.send(start))
                  return;
              // The loop ends on reaching most, or when a send fails because the service closed or
              // stopped reading for the send time-out. sent counts only the filler, not start, and
              // may pass most by up to one filler.
              while (sent < most && client.send(filler))
                  sent += filler.size();
          }) {}
    ~EndlessSender() {
        // Joined here because the thread holds client by reference; a sender must be declared
        // after its client so that it is destroyed first.
        if (thread.joinable())
            thread.join();
    }
    EndlessSender(const EndlessSender&) = delete;
    EndlessSender& operator=(const EndlessSender&) = delete;
    // Once the sending has ended.
    std::uint64_t bytesSent() {
        // Joining first makes the count final.
        if (thread.joinable())
            thread.join();
        return sent;
    }

private:
    std::atomic<std::uint64_t> sent = 0;
    std::thread thread;
};

// A chunked upload head with no Content-Length, so the body's length depends only on the chunk
// lines that follow.
std::string chunkedUploadHead() {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           boundary + "\r\n\r\n";
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(ConnectionSessionTest, EndsAChunkLineOrTrailerThatNeverEnds) {
    TestService service;
    struct Case {
        const char* what;
        std::string start;
        std::string filler;
    };
    // Each start leaves a size line, an extension or a trailer open, and its filler, sent again
    // and again, never closes it. The last case sends complete trailer lines but never the empty
    // line that ends the trailer.
    const Case cases[] = {
        {"a chunk size that never ends", "1", std::string(65536, '1')},
        {"a chunk extension that never ends", "1;", std::string(65536, 'e')},
        {"an extension after a whole chunk", "3\r\nabc\r\n1;name=", std::string(65536, 'v')},
        {"a trailer line that never ends", "0\r\nX-Trailer: ", std::string(65536, 't')},
        {"trailer lines that never end", "0\r\n",
         [] {
             std::string lines;
             while (lines.size() < 65536)
                 lines += "X-Trailer: t\r\n";
             return lines;
         }()},
    };
    // Far more than the service may hold for one connection.
    constexpr std::uint64_t most = std::uint64_t{256} << 20;
    for (const Case& test : cases) {
        Client client(service.port());
        ASSERT_TRUE(client.connected);
        EndlessSender sender(client, chunkedUploadHead() + test.start, test.filler, most);
        const auto received = client.receiveUntilClosed();
        EXPECT_EQ(answerStatus(received.bytes), 400u) << test.what << "\n" << received.bytes;
        EXPECT_TRUE(received.closed) << test.what;
        EXPECT_LT(sender.bytesSent(), most) << test.what << ": the service read on";
    }
    // Waits for one log line per case before looking for the cause among them.
    ASSERT_TRUE(service.waitForLogLines(std::size(cases)));
    EXPECT_TRUE(anyLineHas(service.logLines(), "size line or trailer is too long"));
    // The service goes on serving.
    EXPECT_EQ(answerStatus(exchangeRaw(service.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), 404u);
}

TEST(ConnectionSessionTest, RefusesATransferEncodingThatDoesNotEndInChunked) {
    TestService service;
    // Each value either does not end in chunked or, as in the last two, slips a second
    // Content-Length or Transfer-Encoding field in after a line break.
    const char* const encodings[] = {
        "xchunked", "chunked, identity",         "gzip",
        "identity", "gzip\r\nContent-Length: 5", "chunked\r\nTransfer-Encoding: gzip",
    };
    for (const char* encoding : encodings) {
        // Had its body been taken as empty, the second request would be answered as well.
        Client client(service.port());
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.send(std::string("POST /upload HTTP/1.1\r\nHost: x\r\n") +
                                "Transfer-Encoding: " + encoding + "\r\n\r\n" +
                                "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto received = client.receiveUntilClosed();
        EXPECT_EQ(answerStatus(received.bytes), 400u) << encoding << "\n" << received.bytes;
        // The search starts at 1 to skip the first status line at 0; any later status line means
        // the smuggled GET was answered.
        EXPECT_EQ(received.bytes.find("HTTP/1.1", 1), std::string::npos)
            << encoding << ": a second answer\n"
            << received.bytes;
        EXPECT_TRUE(received.closed) << encoding;
    }
}

TEST(ConnectionSessionTest, AnswersARefusedUploadWithoutReadingItToItsEnd) {
    TestService::Config config;
    // The file announced below is 30 MiB, far above this limit of 100000 bytes.
    config.maximumUpload = 100000;
    TestService service(config);
    const auto issued = service.credentials().create("anna", "pw", "a@example.org");
    ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
    constexpr std::uint64_t fileSize = std::uint64_t{30} << 20;
    const std::string fields =
        "authentication=basic\r\naccount=anna\r\nTerminalId=" + issued.terminalId +
        "\r\npassword=cHc=\r\nfilePrivacy=public";
    const std::string start =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload\"\r\n\r\n" + fields +
        "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"pics\"; filename=\"big.jpg\"\r\n\r\n";
    const std::string end = "\r\n--" + boundary + "--\r\n";
    // Content-Length announces the whole body (fields, 30 MiB file and closing boundary), so the
    // head promises exactly what the sender would send.
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "multipart/form-data; boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(start.size() + fileSize + end.size()) +
        "\r\n\r\n";

    Client client(service.port());
    ASSERT_TRUE(client.connected);
    // Sends the fields and the file part's head, then the file in 1 MiB pieces up to its full
    // size, while the answer is awaited.
    EndlessSender sender(client, head + start, std::string(1 << 20, 'b'), fileSize);
    const auto received = client.receiveUntilClosed();
    // The refusal comes as a 200 with statusCode=1 in its body, and the connection closes because
    // the rest of the body is left unread.
    EXPECT_EQ(answerStatus(received.bytes), 200u) << received.bytes;
    EXPECT_NE(answerBody(received.bytes).find("statusCode=1\r\n"), std::string::npos)
        << received.bytes;
    EXPECT_NE(received.bytes.find("larger than the service's limit"), std::string::npos)
        << received.bytes;
    EXPECT_NE(received.bytes.find("Connection: close"), std::string::npos) << received.bytes;
    EXPECT_TRUE(received.closed);
    EXPECT_LT(sender.bytesSent(), fileSize) << "the refused file was read to its end";
    ASSERT_TRUE(service.waitForLogLines(1));
    EXPECT_NE(service.logLines()[0].find("answered before the body's end"), std::string::npos)
        << service.logLines()[0];
    // Neither a partial upload nor a kept photo remains.
    EXPECT_TRUE(service.incomingFiles().empty());
    EXPECT_TRUE(service.photoFiles().empty());
}

// A request that starts its body and then sends nothing more, holding its connection.
std::string stalledUpload() {
    // Content-Length 1000000 against only the opening boundary keeps the service waiting on the
    // body.
    return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
           boundary + "\r\nContent-Length: 1000000\r\n\r\n--" + boundary;
}

TEST(ConnectionSessionTest, OneAddressCannotTakeEveryConnection) {
    TestService::Config config;
    // Only the per-address cap is at work: the time-outs are far longer than the test.
    config.progressTimeout = 600s;
    config.adjust = [](ListenerSettings& settings) {
        settings.maximumConnections = 3;
        settings.maximumPerAddress = 2;
        settings.minimumBodyRate = 0;
    };
    TestService service(config);
    std::vector<std::unique_ptr<Client>> slow;
    for (int index = 0; index < 3; ++index) {
        slow.push_back(std::make_unique<Client>(service.port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->connected);
        ASSERT_TRUE(slow.back()->send(stalledUpload()));
    }
    // The third from the same address is closed without an answer.
    const auto third = slow[2]->receiveUntilClosed();
    EXPECT_TRUE(third.closed);
    EXPECT_EQ(third.bytes, "");

    // The slot the third client did not get is free, so another address is answered at once.
    Client healthy(service.port(), "127.0.0.3");
    ASSERT_TRUE(healthy.connected);
    ASSERT_TRUE(healthy.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto answer = healthy.receiveUntilClosed();
    EXPECT_EQ(answerStatus(answer.bytes), 404u) << answer.bytes;
}

TEST(ConnectionSessionTest, CutsOffSlowBodiesSoThatOthersAreServed) {
    TestService::Config config;
    config.progressTimeout = 600s;
    // Both slots are taken by stalled uploads. The healthy request is served only once the rate
    // deadline cuts them off: 200 ms of grace, then 1 MiB per second required.
    config.adjust = [](ListenerSettings& settings) {
        settings.maximumConnections = 2;
        // A rate no stalled body keeps up, after a short grace.
        settings.minimumBodyRate = 1 << 20;
        settings.bodyRateGrace = 200ms;
    };
    TestService service(config);
    std::vector<std::unique_ptr<Client>> slow;
    for (int index = 0; index < 2; ++index) {
        slow.push_back(std::make_unique<Client>(service.port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->connected);
        ASSERT_TRUE(slow.back()->send(stalledUpload()));
    }
    // Waits in the kernel's queue until a slot is free.
    Client healthy(service.port(), "127.0.0.3");
    ASSERT_TRUE(healthy.connected);
    ASSERT_TRUE(healthy.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto answer = healthy.receiveUntilClosed();
    EXPECT_EQ(answerStatus(answer.bytes), 404u) << answer.bytes;
    for (const auto& client : slow) {
        // The stalled clients get no answer, only the close.
        const auto cut = client->receiveUntilClosed();
        EXPECT_TRUE(cut.closed);
        EXPECT_EQ(cut.bytes, "");
    }
    // Three lines: the two cut-off uploads and the healthy GET.
    ASSERT_TRUE(service.waitForLogLines(3));
    EXPECT_TRUE(anyLineHas(service.logLines(), "cut off: the body came too slowly"));
}

TEST(ConnectionSessionTest, GivesSignInAndFormBodiesAWholeDeadline) {
    TestService::Config config;
    config.progressTimeout = 600s;
    // With no rate limit, only the 200 ms form deadline can end these bodies, since progress is
    // given ten minutes.
    config.adjust = [](ListenerSettings& settings) {
        settings.minimumBodyRate = 0;
        settings.formTimeout = 200ms;
    };
    TestService service(config);
    // The first part's name decides which exchange the body is. Its Content-Length of 5000 is
    // never reached, so each body stays open until cut.
    const auto multipartHead = [](const std::string& firstPart) {
        return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
               "boundary=" +
               boundary + "\r\nContent-Length: 5000\r\n\r\n--" + boundary +
               "\r\nContent-Disposition: form-data; name=\"" + firstPart +
               "\"\r\n\r\naccount=anna\r\n";
    };
    const struct {
        const char* what;
        std::string start;
    } cases[] = {
        {"a web form", "POST /signin HTTP/1.1\r\nHost: x\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nname="},
        {"a registration", multipartHead("register")},
        {"an account creation", multipartHead("create")},
        // Which exchange it is stays unknown while the first part's head trickles in.
        {"a first part's head that never ends",
         "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
             boundary + "\r\nContent-Length: 5000\r\n\r\n--" + boundary +
             "\r\nContent-Disposition: form-da"},
    };
    // An upload, whose file may take longer, is freed of the form time once its first part
    // names it: it is still open when the forms that began after it have been cut off.
    Client upload(service.port());
    ASSERT_TRUE(upload.connected);
    // Started before the forms, so it has been open longer than any of them when they are cut.
    ASSERT_TRUE(upload.send(multipartHead("upload")));
    for (const auto& test : cases) {
        Client client(service.port());
        ASSERT_TRUE(client.connected);
        ASSERT_TRUE(client.send(test.start));
        const auto received = client.receiveUntilClosed();
        EXPECT_TRUE(received.closed) << test.what;
        EXPECT_EQ(received.bytes, "") << test.what;
    }
    ASSERT_TRUE(service.waitForLogLines(std::size(cases)));
    for (const auto& line : service.logLines())
        EXPECT_NE(line.find("cut off: the form took too long"), std::string::npos) << line;
    // A 1 ms bound still waits through one 100 ms poll. A closed connection would show as readable
    // there, so closed being false means it is still open.
    EXPECT_FALSE(upload.receiveUntilClosed(1ms).closed);
}

// A photo kept elsewhere, whose bytes arrive only once the test lets them.
class WaitingReader final : public PieceReader {
public:
    // Five bytes, the length of the text that read returns.
    std::uint64_t size() const override { return 5; }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> piece) override {
        // Marks that a read has begun and wakes waitUntilReading, then blocks until release. It
        // returns at most the rest of the text from offset.
        std::unique_lock lock(mutex);
        reading = true;
        changed.notify_all();
        // Bounded, so that a failing test still ends.
        changed.wait_for(lock, 60s, [this] { return released; });
        const std::string_view bytes = std::string_view("photo").substr(offset);
        const std::size_t count = std::min(bytes.size(), piece.size());
        std::copy_n(bytes.data(), count, piece.data());
        return count;
    }
    // Tells the service that read may block.
    bool mayWait() const override { return true; }

    // False when no read began within 30 s.
    bool waitUntilReading() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [this] { return reading; });
    }
    void release() {
        std::lock_guard guard(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool released = false;
};

class WaitingPhotoHandler final : public WebHandler {
public:
    WebResponse handle(const WebRequest& request) override {
        WebResponse response;
        // /photo is answered from the shared reader with its five-byte length; any other target
        // gets the body page at once.
        if (request.target == "/photo") {
            response.reader = reader;
            response.length = reader->size();
        } else {
            response.body = "page";
        }
        return response;
    }
    // Shared so that the response and the test reach the same reader.
    std::shared_ptr<WaitingReader> reader = std::make_shared<WaitingReader>();
};

TEST(ConnectionSessionTest, AwaitsAPhotoKeptElsewhereWithoutHoldingUpOthers) {
    WaitingPhotoHandler handler;
    TestService::Config config;
    config.web = &handler;
    // One connection thread: a read that waited on it would hold every other client up.
    config.adjust = [](ListenerSettings& settings) { settings.threads = 1; };
    TestService service(config);

    Client photo(service.port());
    ASSERT_TRUE(photo.connected);
    ASSERT_TRUE(photo.send("GET /photo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Waits until the service is inside read, so the photo connection is held when the page is
    // asked for.
    ASSERT_TRUE(handler.reader->waitUntilReading());

    Client page(service.port());
    ASSERT_TRUE(page.connected);
    ASSERT_TRUE(page.send("GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Read before release: if the blocked read held the only thread, this would time out after 30
    // s with nothing.
    const auto pageAnswer = page.receiveUntilClosed();
    handler.reader->release();
    EXPECT_TRUE(pageAnswer.closed);
    // rfind from 0 checks that the answer starts with this status line.
    EXPECT_EQ(pageAnswer.bytes.rfind("HTTP/1.1 200", 0), 0u) << pageAnswer.bytes;

    const auto photoAnswer = photo.receiveUntilClosed();
    EXPECT_EQ(photoAnswer.bytes.rfind("HTTP/1.1 200", 0), 0u) << photoAnswer.bytes;
    // The reader's bytes follow the head directly.
    EXPECT_TRUE(photoAnswer.bytes.ends_with("\r\n\r\nphoto")) << photoAnswer.bytes;
}

// A service behind a load balancer that connects from 127.0.0.2.
TestService::Config behindProxy(std::size_t perAddress = 16) {
    TestService::Config config;
    config.progressTimeout = 600s;
    config.adjust = [perAddress](ListenerSettings& settings) {
        settings.trustedProxies = {"127.0.0.2"};
        settings.maximumConnections = 16;
        settings.maximumPerAddress = perAddress;
        settings.minimumBodyRate = 0;
    };
    return config;
}

std::string forwardedFor(const std::string& client) {
    // The client's address comes last, after a fixed earlier entry, so only the last entry can
    // name it.
    return "X-Forwarded-For: 203.0.113.250, " + client + "\r\n";
}

TEST(ConnectionSessionTest, TakesTheClientsAddressFromATrustedProxyOnly) {
    TestService service(behindProxy());
    // Only the last entry of the combined fields counts, normalised. When that entry is not a
    // plain address, the proxy's own address is used rather than an earlier entry, and a sender
    // that is not a trusted proxy is taken at its own address.
    const struct {
        const char* what;
        const char* from;
        std::string headers;
        const char* client;
    } cases[] = {
        {"one address", "127.0.0.2", "X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
        {"the proxy's after the client's own", "127.0.0.2",
         "X-Forwarded-For: 10.9.9.9,198.51.100.8\r\n", "198.51.100.8"},
        {"over several fields", "127.0.0.2",
         "X-Forwarded-For: 198.51.100.1\r\nx-forwarded-for: 10.9.9.9, 198.51.100.9\r\n",
         "198.51.100.9"},
        {"IPv6, in another spelling", "127.0.0.2", "X-Forwarded-For: 10.0.0.1,\t2001:DB8:0::5 \r\n",
         "2001:db8::5"},
        {"IPv4 written as IPv6", "127.0.0.2", "X-Forwarded-For: ::ffff:198.51.100.10\r\n",
         "198.51.100.10"},
        {"garbage after the last comma", "127.0.0.2",
         "X-Forwarded-For: 198.51.100.7, \"evil\\\" host\r\n", "127.0.0.2"},
        {"an address with a port", "127.0.0.2", "X-Forwarded-For: 198.51.100.7:4711\r\n",
         "127.0.0.2"},
        {"a name", "127.0.0.2", "X-Forwarded-For: localhost\r\n", "127.0.0.2"},
        {"an empty last entry", "127.0.0.2", "X-Forwarded-For: 198.51.100.7,\r\n", "127.0.0.2"},
        {"an empty header", "127.0.0.2", "X-Forwarded-For:\r\n", "127.0.0.2"},
        {"no header", "127.0.0.2", "", "127.0.0.2"},
        {"spoofed by a client", "127.0.0.3", "X-Forwarded-For: 198.51.100.7\r\n", "127.0.0.3"},
    };
    // A running count, because the log keeps the lines of earlier cases.
    std::size_t lines = 0;
    for (const auto& test : cases) {
        Client client(service.port(), test.from);
        ASSERT_TRUE(client.connected) << test.what;
        ASSERT_TRUE(client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n" + test.headers +
                                "Connection: close\r\n\r\n"));
        const auto answer = client.receiveUntilClosed();
        EXPECT_EQ(answerStatus(answer.bytes), 404u) << test.what << ": " << answer.bytes;
        ASSERT_TRUE(service.waitForLogLines(++lines)) << test.what;
        const std::string line = service.logLines().back();
        // Each log line starts with the client's address and a space.
        EXPECT_EQ(line.substr(0, line.find(' ')), test.client) << test.what << ": " << line;
    }
}

TEST(ConnectionSessionTest, HoldsEachClientBehindATrustedProxyToItsOwnConnectionCap) {
    // Each forwarded client may hold two connections, while the proxy as a whole may hold sixteen.
    TestService service(behindProxy(2));
    // Three held requests from one client through the proxy, on three connections: the
    // heads are read in no set order, so any one of them is the one too many.
    std::vector<std::unique_ptr<Client>> held;
    for (int index = 0; index < 3; ++index) {
        held.push_back(std::make_unique<Client>(service.port(), "127.0.0.2"));
        ASSERT_TRUE(held.back()->connected);
        const std::string request = stalledUpload();
        // The X-Forwarded-For line goes right after the request line.
        const std::size_t endOfFirstLine = request.find("\r\n") + 2;
        ASSERT_TRUE(held.back()->send(request.substr(0, endOfFirstLine) +
                                      forwardedFor("198.51.100.1") +
                                      request.substr(endOfFirstLine)));
    }
    std::vector<pollfd> waiting;
    for (const auto& client : held)
        waiting.push_back({client->descriptor, POLLIN, 0});
    // Exactly one connection gets an answer within 30 s; the other two stay held without one.
    ASSERT_EQ(::poll(waiting.data(), waiting.size(), 30000), 1);
    std::size_t refused = 0;
    // Finds which one, since any of the three may have been refused.
    while (!(waiting[refused].revents & POLLIN))
        ++refused;
    const auto answer = held[refused]->receiveUntilClosed();
    EXPECT_EQ(answerStatus(answer.bytes), 429u) << answer.bytes;
    // Its other connections end as their requests do: it may try again after a while.
    EXPECT_NE(answer.bytes.find(
                  "\r\nRetry-After: " +
                  std::to_string(retryAfter(PassingTrouble::TooManyConnections).count()) + "\r\n"),
              std::string::npos)
        << answer.bytes;
    EXPECT_TRUE(answer.closed);
    ASSERT_TRUE(service.waitForLogLines(1));
    // The refusal is logged under the forwarded address, not the proxy's.
    EXPECT_TRUE(service.logLines()[0].starts_with("198.51.100.1 ")) << service.logLines()[0];
    EXPECT_TRUE(anyLineHas(service.logLines(), "http=429")) << service.logLines()[0];

    // Other clients through the same proxy, which holds more connections than one address
    // may, and the proxy's own requests are still served.
    for (const std::string& headers :
         {forwardedFor("198.51.100.2"), forwardedFor("2001:db8::2"), std::string()}) {
        Client other(service.port(), "127.0.0.2");
        ASSERT_TRUE(other.connected);
        ASSERT_TRUE(
            other.send("GET / HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n"));
        const auto served = other.receiveUntilClosed();
        EXPECT_EQ(answerStatus(served.bytes), 404u) << headers << served.bytes;
    }

    // Once the client's requests have ended, its connections count no more: one more is
    // served as soon as the service has seen them close.
    held.clear();
    unsigned status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (status != 404 && std::chrono::steady_clock::now() < deadline) {
        Client again(service.port(), "127.0.0.2");
        ASSERT_TRUE(again.connected);
        ASSERT_TRUE(again.send("GET / HTTP/1.1\r\nHost: x\r\n" + forwardedFor("198.51.100.1") +
                               "Connection: close\r\n\r\n"));
        status = answerStatus(again.receiveUntilClosed().bytes);
    }
    EXPECT_EQ(status, 404u);
}

TEST(ConnectionSessionTest, CountsNewAccountsForEachClientBehindATrustedProxy) {
    TestService service(behindProxy());
    int made = 0;
    // One account creation on a connection of its own; the answer's body.
    const auto create = [&](const char* from, const std::string& headers) {
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"create\"\r\n\r\n"
                                 "authentication=basic\r\naccount=user" +
                                 std::to_string(made++) +
                                 "\r\npassword=cHctc2VjcmV0\r\nlanguage=en\r\nemail=u@example.org"
                                 "\r\n--" +
                                 boundary + "--\r\n";
        Client client(service.port(), from);
        EXPECT_TRUE(client.connected);
        client.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                    "boundary=" +
                    boundary + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
        return answerBody(client.receiveUntilClosed().bytes);
    };
    // Uses up the creations allowed to one forwarded client; 13 characters cover statusCode=0 and
    // its carriage return.
    for (unsigned index = 0; index < Credentials::allowedCreations; ++index)
        ASSERT_EQ(create("127.0.0.2", forwardedFor("198.51.100.1")).substr(0, 13), "statusCode=0\r")
            << index;
    EXPECT_TRUE(create("127.0.0.2", forwardedFor("198.51.100.1")).find("Too many accounts") !=
                std::string::npos);
    // Another client behind the same proxy has its own allowance.
    EXPECT_EQ(create("127.0.0.2", forwardedFor("198.51.100.2")).substr(0, 13), "statusCode=0\r");

    // A client that is not the proxy gains nothing by naming other addresses.
    for (unsigned index = 0; index < Credentials::allowedCreations; ++index)
        ASSERT_EQ(create("127.0.0.3", forwardedFor("198.51.100." + std::to_string(10 + index)))
                      .substr(0, 13),
                  "statusCode=0\r")
            << index;
    EXPECT_TRUE(create("127.0.0.3", forwardedFor("198.51.100.99")).find("Too many accounts") !=
                std::string::npos);
}

} // namespace
