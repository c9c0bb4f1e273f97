#include "ServerTestSupport.h"
#include "TemporaryFolder.h"
#include "TestCertificates.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string boundary = "---------------------------11111222223333";

// A TCP connection to the service on loopback, from a source address of the test's choosing.
class Connection final {
public:
    explicit Connection(std::uint16_t port, const char* from = "127.0.0.1") {
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // No read or write of the test waits for ever on a service that stops answering.
        const timeval bound{30, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected =
            ::bind(descriptor, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
            ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { ::close(descriptor); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }
    // The bytes that arrive until the service closes the connection; nothing when the bound
    // passes first.
    std::optional<std::string> receiveUntilClosed(std::chrono::milliseconds bound = 20s) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{descriptor, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (count <= 0)
                return received;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        return std::nullopt;
    }

    bool connected = false;
    int descriptor = -1;
};

// A TLS client over a Connection, with OpenSSL itself: it trusts only the given certificate
// and checks that it names 127.0.0.1.
class TlsClient final {
public:
    TlsClient(std::uint16_t port, const fs::path& trusted, const char* from = "127.0.0.1")
        : connection(port, from), context(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_load_verify_locations(context, trusted.c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        session = SSL_new(context);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), "127.0.0.1");
        SSL_set_fd(session, connection.descriptor);
        established = connection.connected && SSL_connect(session) == 1 &&
                      SSL_get_verify_result(session) == X509_V_OK;
        ERR_clear_error();
    }
    ~TlsClient() {
        SSL_free(session);
        SSL_CTX_free(context);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int count =
                SSL_write(session, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (count <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

    // One answer with a Content-Length body, whole; empty when the connection ended first.
    std::string receiveAnswer() {
        std::size_t end = std::string::npos;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore())
                return {};
        }
        const std::string head = pending.substr(0, end + 4);
        const std::size_t named = head.find("\r\nContent-Length: ");
        const std::size_t length =
            named == std::string::npos ? 0 : std::stoul(head.substr(named + 18));
        while (pending.size() < head.size() + length) {
            if (!readMore())
                return {};
        }
        std::string answer = pending.substr(0, head.size() + length);
        pending.erase(0, answer.size());
        return answer;
    }

    // Whether the service ended the connection with a TLS close_notify, not a bare close.
    bool closedCleanly() {
        while (readMore()) {
        }
        return SSL_get_error(session, lastRead) == SSL_ERROR_ZERO_RETURN;
    }

    bool established = false;

private:
    bool readMore() {
        char buffer[16384];
        lastRead = SSL_read(session, buffer, sizeof buffer);
        if (lastRead <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(lastRead));
        return true;
    }

    Connection connection;
    SSL_CTX* context = nullptr;
    SSL* session = nullptr;
    std::string pending;
    int lastRead = 0;
};

// A TLS ClientHello, written out by hand so that it can ask for what OpenSSL's own client
// never sends: an old protocol version, or DEFLATE compression (method 1) before none (0).
std::string clientHello(std::uint16_t version, std::string_view compressionMethods) {
    const auto bigEndian = [](std::size_t value, int bytes) {
        std::string text;
        for (int at = bytes - 1; at >= 0; --at)
            text.push_back(static_cast<char>((value >> (8 * at)) & 0xff));
        return text;
    };
    // ECDHE with AES-GCM, for ECDSA and RSA keys, then the SCSV for secure renegotiation.
    const std::string suites("\xc0\x2b\xc0\x2f\xc0\x2c\xc0\x30\xc0\x09\xc0\x13\x00\xff", 14);
    // supported_groups (P-256, X25519), ec_point_formats (uncompressed), signature_algorithms.
    const std::string extensions =
        std::string("\x00\x0a\x00\x06\x00\x04\x00\x17\x00\x1d", 10) +
        std::string("\x00\x0b\x00\x02\x01\x00", 6) +
        std::string("\x00\x0d\x00\x08\x00\x06\x04\x03\x08\x04\x04\x01", 12);
    const std::string body =
        bigEndian(version, 2) + std::string(32, '\x42') + std::string(1, '\0') +
        bigEndian(suites.size(), 2) + suites + bigEndian(compressionMethods.size(), 1) +
        std::string(compressionMethods) + bigEndian(extensions.size(), 2) + extensions;
    const std::string handshake = "\x01" + bigEndian(body.size(), 3) + body;
    return "\x16\x03\x01" + bigEndian(handshake.size(), 2) + handshake;
}

std::string part(const std::string& disposition, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" +
           content + "\r\n";
}

std::string upload(const std::string& terminalId, const std::string& file,
                   const std::string& connection) {
    const std::string body =
        part("name=\"upload\"", "authentication=basic\r\naccount=anna\r\nTerminalId=" + terminalId +
                                    "\r\npassword=cHc=\r\nfilePrivacy=public\r\nlanguage=en") +
        part("name=\"pics\"; filename=\"big.jpg\"", file) + "--" + boundary + "--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Writes a PEM file, 0600 as a key should be.
void writePem(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// The service over HTTPS, with a key and certificate for 127.0.0.1 made for the test.
class TlsListenerTest : public testing::Test {
protected:
    void SetUp() override {
        const TestCertificate made = makeSelfSignedTestLeaf({});
        writePem(key, made.keyPem);
        writePem(certificate, made.certificatePem);
    }

    std::unique_ptr<TestService> start(std::function<void(ListenerSettings&)> adjust = {}) {
        TestService::Config config;
        config.adjust = [this, adjust](ListenerSettings& settings) {
            settings.tlsCertificate = certificate.string();
            settings.tlsKey = key.string();
            if (adjust)
                adjust(settings);
        };
        return std::make_unique<TestService>(config);
    }

    TemporaryFolder folder;
    fs::path key = folder.path() / "key.pem";
    fs::path certificate = folder.path() / "certificate.pem";
};

TEST_F(TlsListenerTest, TakesAnUploadAndFurtherRequestsOnOneConnection) {
    const auto service = start();
    ASSERT_TRUE(service->server().secure());
    const auto issued = service->credentials().create("anna", "pw", "a@example.org");
    // Many TLS records' worth, so that the parser sees the body in the pieces TLS gives.
    std::string file = "\xff\xd8\xff";
    for (std::size_t index = 0; file.size() < 1'500'000; ++index)
        file += std::to_string(index * 2654435761u % 1000003) + (index % 97 == 0 ? "\r\n" : ";");

    TlsClient client(service->port(), certificate);
    ASSERT_TRUE(client.established);
    ASSERT_TRUE(client.send(upload(issued.terminalId, file, "keep-alive")));
    const std::string answer = client.receiveAnswer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(answerBody(answer), "statusCode=0\r\n");
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(answerStatus(client.receiveAnswer()), 404u) << "no web side is plugged in";
    EXPECT_TRUE(client.closedCleanly()) << "the last answer's end is told with close_notify";

    const auto photos = service->gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    const auto stored = service->gallery().photoFile(photos[0].id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(readWhole(*stored) == file) << "the stored file differs from the one sent";
}

TEST_F(TlsListenerTest, RefusesOldProtocolsCompressionAndPlainHttp) {
    const auto service = start();
    struct Case {
        const char* what;
        std::string hello;
        bool refused; // a fatal protocol_version alert (70) rather than a ServerHello
    };
    const Case cases[] = {
        {"TLS 1.0", clientHello(0x0301, std::string("\0", 1)), true},
        {"TLS 1.1", clientHello(0x0302, std::string("\0", 1)), true},
        // The ServerHello's compression method is "none", though DEFLATE was offered first.
        {"DEFLATE offered", clientHello(0x0303, std::string("\x01\x00", 2)), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Connection connection(service->port());
        ASSERT_TRUE(connection.connected);
        ASSERT_TRUE(connection.send(test.hello));
        ::shutdown(connection.descriptor, SHUT_WR);
        const auto answer = connection.receiveUntilClosed();
        ASSERT_TRUE(answer);
        // Record type, version and length (5), then the alert or the handshake message.
        ASSERT_GE(answer->size(), 7u);
        if (test.refused) {
            EXPECT_EQ((*answer)[0], '\x15') << "an alert";
            EXPECT_EQ((*answer)[5], '\x02') << "fatal";
            EXPECT_EQ((*answer)[6], '\x46') << "protocol_version";
            continue;
        }
        ASSERT_EQ((*answer)[0], '\x16') << "a handshake record";
        ASSERT_EQ((*answer)[5], '\x02') << "a ServerHello";
        // Its type and length (4), version (2), random (32), session id, cipher suite (2).
        ASSERT_GT(answer->size(), 44u);
        EXPECT_EQ(answer->substr(9, 2), std::string("\x03\x03", 2)) << "TLS 1.2";
        const std::size_t sessionId = static_cast<unsigned char>((*answer)[43]);
        ASSERT_GT(answer->size(), 44 + sessionId + 2);
        EXPECT_EQ((*answer)[44 + sessionId + 2], '\0') << "no compression";
    }
    // Plain HTTP to the HTTPS port: refused in the handshake, never read as a request.
    const std::string plain = exchangeRaw(service->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(plain.find("HTTP/1.1"), std::string::npos) << plain;
    // The two old versions and the plain request; the client that went away after its
    // hello is no error.
    ASSERT_TRUE(service->waitForLogLines(3));
    const auto lines = service->logLines();
    EXPECT_TRUE(anyLineHas(lines, "the TLS handshake failed: unsupported protocol"));
    EXPECT_FALSE(anyLineHas(lines, "\"GET /\"")) << "no request was read";
}

TEST_F(TlsListenerTest, CutsOffAHandshakeThatStallsAtTheHeaderTimeout) {
    const auto service = start([](ListenerSettings& settings) {
        settings.headerTimeout = 300ms;
        settings.progressTimeout = 300ms;
    });
    const std::string hello = clientHello(0x0303, std::string("\0", 1));
    struct Case {
        const char* what;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing after the connection", ""},
        {"part of a ClientHello", hello.substr(0, 20)},
        // The service answers and waits for the client's key share, which never comes.
        {"a whole ClientHello, then nothing", hello},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Connection connection(service->port());
        ASSERT_TRUE(connection.connected);
        ASSERT_TRUE(connection.send(test.sent));
        // The client never closes its side: only the service's time-out ends the connection.
        EXPECT_TRUE(connection.receiveUntilClosed()) << "cut off by the service";
    }
    ASSERT_TRUE(service->waitForLogLines(3));
    for (const std::string& line : service->logLines())
        EXPECT_NE(line.find("cut off: the TLS handshake came too slowly"), std::string::npos)
            << line;
    EXPECT_TRUE(service->incomingFiles().empty());
}

TEST_F(TlsListenerTest, CutsOffASlowHeadAfterTheHandshake) {
    // Long enough for a handshake on a loaded machine: the head's time counts from the
    // connection, so that a slow handshake and a slow head together get no more than one.
    const auto service = start([](ListenerSettings& settings) { settings.headerTimeout = 2s; });
    TlsClient client(service->port(), certificate);
    ASSERT_TRUE(client.established);
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_FALSE(client.closedCleanly());
    ASSERT_TRUE(service->waitForLogLines(1));
    EXPECT_NE(service->logLines()[0].find("cut off: the request head came too slowly"),
              std::string::npos)
        << service->logLines()[0];
}

TEST_F(TlsListenerTest, CountsHandshakingConnectionsAgainstTheAddressCap) {
    const auto service = start([](ListenerSettings& settings) {
        settings.maximumPerAddress = 2;
        settings.headerTimeout = 60s;
    });
    // Two connections from one address that never say hello hold its share.
    Connection first(service->port(), "127.0.0.2");
    Connection second(service->port(), "127.0.0.2");
    ASSERT_TRUE(first.connected && second.connected);
    // Accepted in turn: once a request from elsewhere is answered, both have been counted.
    {
        TlsClient probe(service->port(), certificate, "127.0.0.3");
        ASSERT_TRUE(probe.established);
        ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(answerStatus(probe.receiveAnswer()), 404u);
    }
    Connection third(service->port(), "127.0.0.2");
    ASSERT_TRUE(third.connected);
    // Closed at once, long before the minute of the header time-out.
    const auto refused = third.receiveUntilClosed(20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "");
    TlsClient other(service->port(), certificate, "127.0.0.4");
    EXPECT_TRUE(other.established) << "other addresses are still served";
}

TEST_F(TlsListenerTest, RefusesToStartWithoutAUsableCertificateOrKey) {
    TemporaryFolder other;
    const fs::path otherKey = other.path() / "key.pem";
    writePem(otherKey, makeSelfSignedTestLeaf({}).keyPem);
    const fs::path openKey = other.path() / "open-key.pem";
    fs::copy_file(key, openKey);
    fs::permissions(openKey, fs::perms::others_read, fs::perm_options::add);
    // The same key, kept under a passphrase.
    const fs::path lockedKey = other.path() / "locked-key.pem";
    {
        const std::string plain = readWhole(key);
        BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
        EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        ASSERT_NE(privateKey, nullptr);
        FILE* out = std::fopen(lockedKey.c_str(), "w");
        ASSERT_NE(out, nullptr);
        char passphrase[] = "secret";
        EXPECT_EQ(PEM_write_PKCS8PrivateKey(out, privateKey, EVP_aes_256_cbc(), passphrase, 6,
                                            nullptr, nullptr),
                  1);
        std::fclose(out);
        EVP_PKEY_free(privateKey);
        fs::permissions(lockedKey, fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path fifo = other.path() / "fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* what;
        fs::path certificate;
        fs::path key;
        const char* errorPart;
    };
    const Case cases[] = {
        {"a key of another certificate", certificate, otherKey, "does not belong to"},
        {"a key others can read", certificate, openKey, "no other user may read it"},
        {"a certificate that is a FIFO", fifo, key, "is not a regular file"},
        {"a key that is not PEM", certificate, certificate, "no PEM private key"},
        {"a key under a passphrase", certificate, lockedKey, "without a passphrase"},
        {"a missing certificate", other.path() / "missing.pem", key, "cannot open"},
        {"a key without its certificate", "", key, "both a certificate and its private key"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ListenerSettings settings;
        settings.port = 0;
        settings.tlsCertificate = test.certificate.string();
        settings.tlsKey = test.key.string();
        TestService unused;
        Listener listener(
            settings, {unused.credentials(), unused.records(), unused.bytes(), {}, nullptr, {}});
        std::string reason;
        EXPECT_FALSE(listener.start(reason));
        EXPECT_NE(reason.find(test.errorPart), std::string::npos) << reason;
    }
}

} // namespace
