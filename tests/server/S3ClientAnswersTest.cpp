/*
 * Checks how S3Client deals with answers it cannot take at face value, using a one-shot server on
 * a loopback port that replies with fixed bytes. Each case starts a CannedStore, builds a client
 * from its settings and makes one request. It then expects a given error text, a refused reader or
 * a failed read. CannedStore's thread accepts one connection, writes the answer and reads until
 * the client closes, so its destructor returns once the client is gone. A separate test checks
 * which host and body size combinations get a signed body.
 */
#include "S3Client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A store on a loopback port that answers the first request with `answer` (nothing at all when
// empty), then waits until the client closes the connection.
class CannedStore final {
public:
    // Binding to port 0 lets the system pick a free port, which settings() reads back. Because
    // listen() runs in the constructor, a client can connect as soon as the object exists.
    explicit CannedStore(std::string answer) : answer(std::move(answer)) {
        acceptor.open(Tcp::v4());
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
        worker = std::thread([this] { serve(); });
    }
    // The join waits for serve() to see the connection closed. Each test declares its client after
    // the store, so the client is destroyed first and closes the connection.
    ~CannedStore() { worker.join(); }
    CannedStore(const CannedStore&) = delete;
    CannedStore& operator=(const CannedStore&) = delete;

    S3Settings settings() const {
        S3Settings settings;
        settings.host = "127.0.0.1";
        settings.port = acceptor.local_endpoint().port();
        settings.region = "default";
        settings.accessKey = "access";
        settings.secretKey = "secret";
        settings.connectTimeout = std::chrono::seconds(10);
        // Short when no answer comes, so that the test ends soon (it does not time the wait);
        // generous otherwise, for a loaded machine.
        settings.progressTimeout =
            answer.empty() ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000);
        return settings;
    }

private:
    void serve() {
        boost::system::error_code error;
        Tcp::socket socket(context);
        // Only one connection is accepted; a request on a second connection would never be
        // answered.
        acceptor.accept(socket, error);
        if (error)
            return;
        if (!answer.empty())
            asio::write(socket, asio::buffer(answer), error);
        // Drains the request (and whatever follows) until the client gives up and closes.
        std::array<char, 4096> buffer{};
        while (!error)
            socket.read_some(asio::buffer(buffer), error);
    }

    std::string answer;
    asio::io_context context;
    Tcp::acceptor acceptor{context};
    std::thread worker;
};

// Builds a minimal HTTP/1.1 answer whose Content-Length matches the body; extra headers must end
// in CRLF themselves. For example, answer("200 OK", "abc") gives the status line, "Content-Length:
// 3" and then "abc".
std::string answer(std::string_view status, std::string_view body,
                   std::string_view extraHeaders = "") {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extraHeaders) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A large body goes unsigned to a store on this machine alone; small bodies, and bodies to any
// other host, are signed.
TEST(S3ClientAnswersTest, SignsEveryBodyButALargeOneToThisMachine) {
    constexpr std::size_t large = 8 << 20;
    const struct {
        std::string_view host;
        std::size_t size;
        bool signs;
    } cases[] = {
        {"127.0.0.1", large, false},
        {"127.3.2.1", large, false},
        {"::1", large, false},
        {"localhost", large, false},
        {"127.0.0.1", 1000, true},
        {"127.0.0.1", (1 << 20) - 1, true},
        {"10.0.0.5", large, true},
        {"rgw.example.org", large, true},
        {"::ffff:127.0.0.1", large, true},
        {"localhost.example.org", large, true},
        {"", large, true},
    };
    for (const auto& one : cases)
        EXPECT_EQ(S3Client::signsBody(one.host, one.size), one.signs)
            << one.host << ", " << one.size << " bytes";
}

TEST(S3ClientAnswersTest, HostileListingsFail) {
    // The bound on an error body is exceeded by 2 MiB of filler. A code holding CR LF must come
    // back with each of those two bytes as '?', so no header can be forged through the error text.
    // An <Error> inside a 200 answer is still an error, and a truncated listing without a token
    // must fail rather than loop.
    const struct {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"silent", "", "the store did not answer in time"},
        {"error body past the bound", answer("500 Oops", std::string(2 * 1024 * 1024, 'x')),
         "the store's answer is too long"},
        {"error with a hostile code",
         answer("403 Forbidden", "<Error><Code>Bad\r\nInjected: yes</Code></Error>"),
         "Bad??Injected: yes"},
        {"error without a code", answer("503 Slow Down", "busy"), "the store answered 503"},
        {"object without a size",
         answer("200 OK", "<ListBucketResult><Contents><Key>a</Key><LastModified>2026-01-01T00:"
                          "00:00.000Z</LastModified></Contents></ListBucketResult>"),
         "the store's listing cannot be read"},
        {"key with markup",
         answer("200 OK", "<ListBucketResult><Contents><Key>a<b/></Key><Size>1</Size><LastModified>"
                          "2026-01-01T00:00:00.000Z</LastModified></Contents></ListBucketResult>"),
         "the store's listing cannot be read"},
        {"object of no known age",
         answer("200 OK", "<ListBucketResult><Contents><Key>a</Key><Size>1</Size><LastModified>"
                          "yesterday</LastModified></Contents></ListBucketResult>"),
         "the store's listing cannot be read"},
        {"truncated without a token",
         answer("200 OK", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"),
         "the store's listing goes on without a new place to go on from"},
        {"error inside a 200 answer", answer("200 OK", "<Error><Code>InternalError</Code></Error>"),
         "InternalError"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        CannedStore store(entry.answer);
        const S3Client client(store.settings());
        S3Client::ObjectPage page;
        EXPECT_EQ(client.listObjects("bucket", "", "", page).error, entry.error);
        // A listing that failed must hand back no objects at all.
        EXPECT_TRUE(page.objects.empty());
    }
}

TEST(S3ClientAnswersTest, ObjectReadsTakeOnlyTheBytesAskedFor) {
    const struct {
        const char* name;
        std::string answer;
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
        bool opens;
    } cases[] = {
        {"whole object for a later range", answer("200 OK", "abcdef"), 2, 2, false},
        {"longer range than asked", answer("206 Partial Content", "abcd"), 2, 2, false},
        {"no length", "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         0, 2, false},
        {"the range asked for", answer("206 Partial Content", "cd"), 2, 2, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        CannedStore store(entry.answer);
        const S3Client client(store.settings());
        std::unique_ptr<S3Client::Reader> reader;
        EXPECT_EQ(client.openObject("bucket", "key", entry.offset, entry.length, reader).ok(),
                  entry.opens);
        EXPECT_EQ(reader != nullptr, entry.opens);
    }
}

TEST(S3ClientAnswersTest, AReadFailsWhenTheBodyBreaksOff) {
    CannedStore store("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    const S3Client client(store.settings());
    std::unique_ptr<S3Client::Reader> reader;
    ASSERT_TRUE(client.openObject("bucket", "key", 0, std::nullopt, reader).ok());
    std::string bytes;
    std::array<char, 64> piece{};
    std::optional<std::size_t> count;
    // Reads until a read gives 0 or nothing. The body stops short of its declared 100 bytes, so
    // after the 9 bytes that did come, the last read must give nothing.
    while ((count = reader->read(piece)) && *count > 0)
        bytes.append(piece.data(), *count);
    EXPECT_FALSE(count.has_value());
    EXPECT_EQ(bytes, "only this");
}

TEST(S3ClientAnswersTest, AStoreThatIsNotThereIsAnError) {
    asio::io_context context;
    Tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    S3Settings settings;
    settings.host = "127.0.0.1";
    settings.port = acceptor.local_endpoint().port();
    // Closing the acceptor leaves a port that was just free, so the connect is refused. The answer
    // has status 0 and an error that starts with the connect message.
    acceptor.close();
    const S3Client client(settings);
    const S3Answer answer = client.putObject("bucket", "key", "bytes");
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.error.rfind("cannot connect to the store", 0), 0u) << answer.error;
}

} // namespace
