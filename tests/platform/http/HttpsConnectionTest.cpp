/*
 * Tests HttpConnection over TLS against loopback servers: certificate checks, refusal reasons,
 * fingerprint comparison and display, refusal to fall back to plain HTTP, cancel and time-outs,
 * and delivery of bodies sent whole, in pieces or from a file. A single authority is made once and
 * shared. Every other server, certificate and connection is built fresh inside each test or table
 * row. A connection is used in order: connect, openRequest, then either sendRequest or
 * beginRequest, the writes and endRequest, and only then statusCode and readBody.
 */
#include "HttpConnection.h"
#include "LoopbackHttpServer.h"
#include "LoopbackTlsServer.h"
#include "TemporaryFolder.h"
#include "TestCertificates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace http;
using namespace std::chrono_literals;

// One authority for the whole table: making keys is the slow part of these tests.
const TestCertificate& authority() {
    // A function-local static, so the authority is made on the first call only and every later
    // test reuses it; C++ makes that first initialization thread-safe.
    static const TestCertificate made = makeTestAuthority();
    return made;
}

// Writes the shared authority's PEM to authority.pem inside the folder and returns that path, for
// options.tls.authorityFile.
std::string writeAuthorityFile(const TemporaryFolder& folder) {
    const auto path = folder.path() / "authority.pem";
    std::ofstream(path) << authority().certificatePem;
    return path.string();
}

// The table reads these offsets against the present: (-48h, -24h) gives the "expired" row a window
// that ended a day ago, and (24h, 48h) gives the "not yet valid" row one that opens tomorrow.
TestCertificateRequest validFor(std::chrono::seconds from, std::chrono::seconds until) {
    TestCertificateRequest request;
    request.validFrom = from;
    request.validUntil = until;
    return request;
}

TestCertificateRequest issuedFor(std::string name, std::string address) {
    TestCertificateRequest request;
    request.commonName = name;
    request.dnsNames = {name};
    request.ipAddresses = {address};
    return request;
}

// Signer chooses a leaf under the shared authority or a self-signed one. Trust chooses which of
// authorityFile and trustedFingerprint is set, or neither.
enum class Signer { Authority, Itself };
enum class Trust { None, AuthorityFile, ServedFingerprint, OtherFingerprint };

// One table row: expected is the code connect() must return, and problem is what certificate()
// must report. Rows that pass keep the default None.
struct CertificateCase {
    const char* name;
    Signer signer;
    TestCertificateRequest request;
    Trust trust;
    const char* host;
    std::uint32_t expected;
    CertificateProblem problem = CertificateProblem::None;
};

TEST(HttpsConnection, ChecksTheServicesCertificate) {
    const TemporaryFolder folder;
    const std::string authorityFile = writeAuthorityFile(folder);
    // A separate self-signed leaf whose fingerprint differs from every served one. It models a
    // pinned certificate that is no longer the one being served.
    const std::string otherFingerprint = makeSelfSignedTestLeaf({}).fingerprint;
    const CertificateCase cases[] = {
        {"signed by the named authority",
         Signer::Authority,
         {},
         Trust::AuthorityFile,
         "localhost",
         ErrorNone},
        {"signed, reached by its address",
         Signer::Authority,
         {},
         Trust::AuthorityFile,
         "127.0.0.1",
         ErrorNone},
        {"signed by an authority nobody named",
         Signer::Authority,
         {},
         Trust::None,
         "localhost",
         ErrorCertificateAuthorityInvalid,
         CertificateProblem::Untrusted},
        {"expired", Signer::Authority, validFor(-48h, -24h), Trust::AuthorityFile, "localhost",
         ErrorCertificateDateInvalid, CertificateProblem::Expired},
        {"not yet valid", Signer::Authority, validFor(24h, 48h), Trust::AuthorityFile, "localhost",
         ErrorCertificateDateInvalid, CertificateProblem::NotYetValid},
        {"for another host name", Signer::Authority, issuedFor("photos.example", "192.0.2.7"),
         Trust::AuthorityFile, "localhost", ErrorCertificateNameInvalid,
         CertificateProblem::WrongHost},
        {"for another address", Signer::Authority, issuedFor("photos.example", "192.0.2.7"),
         Trust::AuthorityFile, "127.0.0.1", ErrorCertificateNameInvalid,
         CertificateProblem::WrongHost},
        {"self-signed",
         Signer::Itself,
         {},
         Trust::None,
         "localhost",
         ErrorCertificateAuthorityInvalid,
         CertificateProblem::Untrusted},
        {"self-signed, trusted by its fingerprint",
         Signer::Itself,
         {},
         Trust::ServedFingerprint,
         "localhost",
         ErrorNone},
        {"self-signed for another host, trusted by its fingerprint", Signer::Itself,
         issuedFor("photos.example", "192.0.2.7"), Trust::ServedFingerprint, "127.0.0.1",
         ErrorNone},
        {"self-signed, another one trusted",
         Signer::Itself,
         {},
         Trust::OtherFingerprint,
         "localhost",
         ErrorCertificateAuthorityInvalid,
         CertificateProblem::Changed},
        // A certificate that would pass every check is still not the one the user trusted.
        {"signed, another one trusted",
         Signer::Authority,
         {},
         Trust::OtherFingerprint,
         "localhost",
         ErrorCertificateAuthorityInvalid,
         CertificateProblem::Changed},
    };
    // Each row gets its own leaf and server, so no two rows serve the same fingerprint.
    for (const CertificateCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        const TestCertificate served = entry.signer == Signer::Authority
                                           ? makeTestLeaf(authority(), entry.request)
                                           : makeSelfSignedTestLeaf(entry.request);
        LoopbackTlsServer server(served.certificatePem, served.keyPem);
        ConnectionOptions options;
        options.tls.enabled = true;
        // Only one trust source is set per row; Trust::None leaves both authorityFile and
        // trustedFingerprint empty.
        if (entry.trust == Trust::AuthorityFile)
            options.tls.authorityFile = authorityFile;
        else if (entry.trust == Trust::ServedFingerprint)
            options.tls.trustedFingerprint = served.fingerprint;
        else if (entry.trust == Trust::OtherFingerprint)
            options.tls.trustedFingerprint = otherFingerprint;

        HttpConnection connection(options);
        // An ASSERT failure returns from the whole TEST body, so later rows do not run after a
        // wrong connect result.
        ASSERT_EQ(connection.connect(entry.host, server.port()), entry.expected);
        // Details are filled in even when connect refuses, so these checks run on every row. host
        // echoes exactly what was passed, whether a name or an address.
        const CertificateDetails& details = connection.certificate();
        EXPECT_EQ(details.problem, entry.problem);
        EXPECT_EQ(details.fingerprint, served.fingerprint);
        EXPECT_EQ(details.host, entry.host);
        EXPECT_NE(details.subject.find("CN=" + entry.request.commonName), std::string::npos);
        // A signed leaf names the authority as issuer; a self-signed leaf names its own common
        // name.
        EXPECT_NE(details.issuer.find(entry.signer == Signer::Authority
                                          ? "CN=Lumivista Test CA"
                                          : "CN=" + entry.request.commonName),
                  std::string::npos);
        // Refused rows stop here, so nothing is sent over a connection whose check failed, and
        // each refusal must be a certificate error that has a sentence to show.
        if (entry.expected != ErrorNone) {
            EXPECT_TRUE(isCertificateError(entry.expected));
            EXPECT_FALSE(certificateProblemSentence(details).empty());
            continue;
        }
        // Passing rows send one request; the loopback server answers 200 with the body
        // "statusCode=0\r\n".
        connection.openRequest("/upload");
        ASSERT_EQ(connection.sendRequest(std::string_view("field=value")), ErrorNone);
        EXPECT_EQ(connection.statusCode(), 200u);
        std::string body;
        ASSERT_EQ(connection.readBody(body), ErrorNone);
        EXPECT_EQ(body, "statusCode=0\r\n");
        // Server Name Indication carries a name, never an address.
        ASSERT_EQ(server.serverNames().size(), 1u);
        EXPECT_EQ(server.serverNames()[0],
                  std::string(entry.host) == "localhost" ? "localhost" : "");
        // Over TLS, 443 is the port the Host header leaves out; this one is not it.
        ASSERT_EQ(server.requestHeads().size(), 1u);
        // For example "Host: localhost:<port>", where the port is the server's non-443 one.
        EXPECT_NE(server.requestHeads()[0].find(std::string("Host: ") + entry.host + ":" +
                                                std::to_string(server.port()) + "\r\n"),
                  std::string::npos);
    }
}

// The validity shown is the service's own certificate's; an authority out of date above it
// makes the chain untrusted, not the certificate expired.
TEST(HttpsConnection, AnExpiredAuthorityMakesTheChainUntrusted) {
    const TemporaryFolder folder;
    // An authority whose window ended a day ago; the leaf it signs keeps its own validity, so the
    // refusal must come from the chain.
    const TestCertificate expired = makeTestAuthority("Old CA", -48h, -24h);
    const auto file = folder.path() / "old.pem";
    std::ofstream(file) << expired.certificatePem;
    const TestCertificate served = makeTestLeaf(expired, {});
    LoopbackTlsServer server(served.certificatePem, served.keyPem);
    ConnectionOptions options;
    options.tls.enabled = true;
    options.tls.authorityFile = file.string();
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("localhost", server.port()), ErrorCertificateAuthorityInvalid);
    EXPECT_EQ(connection.certificate().problem, CertificateProblem::Untrusted);
}

// The two dates only need to differ, so each sentence can be seen to quote the right one: Expired
// quotes validUntil and NotYetValid quotes validFrom.
TEST(HttpsConnection, SaysWhyACertificateWasRefused) {
    CertificateDetails details;
    details.host = "photos.example";
    details.validFrom = "2030-01-01 00:00:00 UTC";
    details.validUntil = "2020-01-01 00:00:00 UTC";
    const struct {
        CertificateProblem problem;
        const char* words;
    } cases[] = {
        {CertificateProblem::Expired, "expired on 2020-01-01 00:00:00 UTC"},
        {CertificateProblem::NotYetValid, "not valid before 2030-01-01 00:00:00 UTC"},
        {CertificateProblem::WrongHost, "another host, not photos.example"},
        {CertificateProblem::Untrusted, "self-signed"},
        {CertificateProblem::Changed, "has changed"},
    };
    for (const auto& entry : cases) {
        details.problem = entry.problem;
        EXPECT_NE(certificateProblemSentence(details).find(entry.words), std::string::npos)
            << entry.words;
    }
}

// The bare form drops the colons and lowercases the digits, so the comparison has to ignore both
// the separators and the case.
TEST(HttpsConnection, ComparesFingerprintsHoweverTheyAreWritten) {
    const std::string colons = makeSelfSignedTestLeaf({}).fingerprint;
    std::string bare;
    for (const char character : colons) {
        if (character != ':')
            bare += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    EXPECT_TRUE(sameFingerprint(colons, bare));
    EXPECT_EQ(normalizedFingerprint(bare), colons);
    // An empty fingerprint never matches, not even another empty one, so an unset pin cannot pass.
    EXPECT_FALSE(sameFingerprint(colons, ""));
    EXPECT_FALSE(sameFingerprint("", ""));
    // Dropping the first two digits (one byte) fails, and so does putting the non-hex "zz" back in
    // their place at the right length.
    EXPECT_FALSE(sameFingerprint(colons, bare.substr(2)));
    EXPECT_FALSE(sameFingerprint(colons, "zz" + bare.substr(2)));
}

// What the question about a certificate shows: the address as the user writes it, and the
// fingerprint in groups that are easy to compare.
TEST(HttpsConnection, ShowsTheAddressWithItsPortAndTheFingerprintInGroups) {
    CertificateDetails details;
    details.host = "photos.example.org";
    EXPECT_EQ(certificateAddress(details), "photos.example.org") << "no port known";
    details.port = 8443;
    EXPECT_EQ(certificateAddress(details), "photos.example.org:8443");
    // An IPv6 literal is bracketed so that the colon before the port cannot be mistaken for part
    // of the address.
    details.host = "::1";
    EXPECT_EQ(certificateAddress(details), "[::1]:8443");

    // 64 hex digits make a 32-byte fingerprint. The expected output groups them four to a group
    // and eight groups to a line, giving two lines in uppercase.
    std::string digits;
    for (int index = 0; index < 64; ++index)
        digits += "0123456789abcdef"[index % 16];
    EXPECT_EQ(groupedFingerprint(digits), "0123 4567 89AB CDEF 0123 4567 89AB CDEF\n"
                                          "0123 4567 89AB CDEF 0123 4567 89AB CDEF");
    // Grouping the colon-separated form gives the same text as grouping the bare digits.
    EXPECT_EQ(groupedFingerprint(normalizedFingerprint(digits)), groupedFingerprint(digits));
    // Text that is not a fingerprint is returned unchanged.
    EXPECT_EQ(groupedFingerprint("not one"), "not one");
}

// A service that speaks plain HTTP on the address: the client's first bytes are a TLS record,
// never a request, and the answer in plain HTTP is not taken for one.
TEST(HttpsConnection, NeverFallsBackToPlainHttp) {
    // By these settings the server reads one byte, answers in plain HTTP and closes.
    LoopbackHttpServer::Behaviour plain;
    plain.closeAfterBytes = 1;
    plain.answerBeforeClose = true;
    LoopbackHttpServer server(plain);
    ConnectionOptions options;
    options.tls.enabled = true;
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("127.0.0.1", server.port()), ErrorSecureChannel);
    // A sendRequest after the failed connect must fail the same way rather than send the body
    // unencrypted.
    connection.openRequest("/upload");
    EXPECT_EQ(connection.sendRequest(std::string_view("password=secret")), ErrorSecureChannel);
    ASSERT_TRUE(server.waitForConnections(1));
    for (const LoopbackHttpServer::Request& request : server.requests()) {
        ASSERT_FALSE(request.raw.empty());
        EXPECT_EQ(request.raw[0], '\x16'); // a TLS handshake record
        EXPECT_EQ(request.raw.find("POST"), std::string::npos);
        EXPECT_EQ(request.raw.find("secret"), std::string::npos);
    }
    // Exactly one connection arrived, so the failed sendRequest did not open a second, plain one.
    EXPECT_EQ(server.connectionCount(), 1u);
}

// A server that accepts and never answers the client's hello.
LoopbackHttpServer::Behaviour silent() {
    // With readRequest off, the server accepts and reads nothing, so the handshake never
    // completes.
    LoopbackHttpServer::Behaviour behaviour;
    behaviour.readRequest = false;
    return behaviour;
}

TEST(HttpsConnection, CancelEndsAStalledHandshake) {
    LoopbackHttpServer server(silent());
    ConnectionOptions options;
    options.tls.enabled = true;
    HttpConnection connection(options);
    std::uint32_t result = ErrorNone;
    // connect blocks in the handshake, so it runs on a worker thread and the cancel comes from
    // this one.
    std::thread worker([&] { result = connection.connect("127.0.0.1", server.port()); });
    // Waiting for the accept makes the cancel land during the handshake rather than before the
    // connection exists.
    ASSERT_TRUE(server.waitForConnections(1, 30s));
    connection.cancel();
    worker.join();
    EXPECT_EQ(result, ErrorCancelled);
}

TEST(HttpsConnection, TheAnswerTimeOutBoundsTheHandshake) {
    LoopbackHttpServer server(silent());
    ConnectionOptions options;
    options.tls.enabled = true;
    // 100ms is all the silent server gets before connect reports ErrorTimeout.
    options.answerTimeout = 100ms;
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("127.0.0.1", server.port()), ErrorTimeout);
    // No certificate arrived, so no fingerprint was recorded.
    EXPECT_TRUE(connection.certificate().fingerprint.empty());
}

TEST(HttpsConnection, AnAuthorityFileThatCannotBeReadFailsTheConnection) {
    const TemporaryFolder folder;
    const TestCertificate served = makeTestLeaf(authority(), {});
    LoopbackTlsServer server(served.certificatePem, served.keyPem);
    ConnectionOptions options;
    options.tls.enabled = true;
    // A path that is never created. Connect fails with ErrorSecureChannel and the server records
    // no request head.
    options.tls.authorityFile = (folder.path() / "missing.pem").string();
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("localhost", server.port()), ErrorSecureChannel);
    EXPECT_TRUE(server.requestHeads().empty());
}

// Every byte depends on its position, so a byte that is lost, repeated or moved changes the
// string. For example, index 0 gives 0, 1 gives 131, and 2 gives 262 & 0xff = 6.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 131 + index / 509) & 0xff);
    return bytes;
}

struct BodyCase {
    const char* name;
    // 0 sends the body whole with sendRequest; else in chunks of this size, each written in
    // place between its copied framing, `piecesPerBlock` to a block as an upload reads them.
    std::size_t piece;
    std::size_t piecesPerBlock;
    std::size_t total;
};

// Over TLS the body is sealed into records a block at a time; whatever the sizes, every byte
// arrives once and in order.
TEST(HttpsConnection, CarriesBodiesWholeThroughEveryKindOfWrite) {
    constexpr std::size_t block = HttpConnection::sealedBlockSize;
    // The sizes cover a total that is not a whole number of blocks (+17), a 512 KiB upload buffer,
    // 7-byte pieces with a short last one, and pieces larger than a block.
    const BodyCase cases[] = {
        {"whole, over several blocks", 0, 0, 3 * block + 17},
        {"pieces of an upload", 4096, 128, 2 * 1024 * 1024 + 1000},
        {"tiny pieces", 7, 5'000, 150'001},
        {"pieces larger than a block", block + 5, 3, 4 * block},
    };
    const TemporaryFolder folder;
    const std::string authorityFile = writeAuthorityFile(folder);
    const TestCertificate served = makeTestLeaf(authority(), {});
    for (const BodyCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        LoopbackTlsServer server(served.certificatePem, served.keyPem);
        ConnectionOptions options;
        options.tls.enabled = true;
        options.tls.authorityFile = authorityFile;
        HttpConnection connection(options);
        const std::string body = patterned(entry.total);
        ASSERT_EQ(connection.connect("localhost", server.port()), ErrorNone);
        connection.openRequest("/upload");
        if (entry.piece == 0) {
            ASSERT_EQ(connection.sendRequest(std::string_view(body)), ErrorNone);
        } else {
            ASSERT_EQ(connection.beginRequest("Transfer-Encoding: chunked"), ErrorNone);
            // One buffer holds piecesPerBlock pieces; for example 4096 × 128 is 512 KiB, and the 2
            // MiB + 1000 upload takes five refills.
            std::string pieces(entry.piece * entry.piecesPerBlock, '\0');
            std::size_t filled = 0;
            std::size_t used = 0;
            for (std::size_t offset = 0; offset < body.size(); offset += entry.piece) {
                // On the first pass filled and used are both 0, so flushInPlace has nothing to
                // send. On later passes it must finish every in-place piece before the buffer is
                // reused.
                if (used == filled) {
                    ASSERT_EQ(connection.flushInPlace(), ErrorNone);
                    // Overwritten at once: a byte sent after the flush would show as 'x'.
                    std::fill(pieces.begin(), pieces.end(), 'x');
                    // The last refill can be short. With 7-byte pieces the buffer holds 35,000
                    // bytes, and the refill at offset 140,000 takes 10,001 bytes: 1,428 pieces of
                    // 7 and a final one of 5.
                    filled = std::min(pieces.size(), body.size() - offset);
                    body.copy(pieces.data(), filled, offset);
                    used = 0;
                }
                const std::size_t piece = std::min(entry.piece, filled - used);
                char size[32];
                // The chunk size goes out in hex followed by CRLF; for example 4096 becomes
                // "1000\r\n".
                std::snprintf(size, sizeof size, "%zx\r\n", piece);
                ASSERT_EQ(connection.write(size), ErrorNone);
                ASSERT_EQ(
                    connection.writeInPlace(std::as_bytes(std::span(pieces.data() + used, piece))),
                    ErrorNone);
                ASSERT_EQ(connection.write("\r\n"), ErrorNone);
                used += piece;
            }
            // The zero-length chunk ends the chunked body before endRequest reads the answer.
            ASSERT_EQ(connection.write("0\r\n\r\n"), ErrorNone);
            ASSERT_EQ(connection.endRequest(), ErrorNone);
        }
        EXPECT_EQ(connection.statusCode(), 200u);
        std::string answer;
        ASSERT_EQ(connection.readBody(answer), ErrorNone);
        EXPECT_EQ(answer, "statusCode=0\r\n");
        const std::vector<std::string> bodies = server.requestBodies();
        ASSERT_EQ(bodies.size(), 1u);
        // EXPECT_TRUE on == keeps a failure from printing bodies that run to megabytes.
        EXPECT_TRUE(bodies[0] == body) << "the body the server read differs from the one sent";
    }
}

// Over TLS a file's bytes are read and sealed as written ones: the server reads them whole.
TEST(HttpsConnection, SealsAFilesBytesAsWrittenOnes) {
    namespace fs = std::filesystem;
    const TemporaryFolder folder;
    const TestCertificate served = makeTestLeaf(authority(), {});
    LoopbackTlsServer server(served.certificatePem, served.keyPem);
    ConnectionOptions options;
    options.tls.enabled = true;
    options.tls.authorityFile = writeAuthorityFile(folder);
    HttpConnection connection(options);
    // Three whole slices plus 77 bytes, so the last slice read from the file is partial.
    const std::string file = patterned(3 * HttpConnection::fileSlice + 77);
    const fs::path path = folder.path() / "body";
    std::ofstream(path, std::ios::binary) << file;
    // The descriptor is closed only after writeFile, and endRequest then runs without it.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const std::uint64_t offset = 1000;
    const std::string body = file.substr(offset);
    ASSERT_EQ(connection.connect("localhost", server.port()), ErrorNone);
    connection.openRequest("/upload");
    ASSERT_EQ(connection.beginRequest("Content-Length: " + std::to_string(body.size())), ErrorNone);
    // The callback gets the running count of bytes sent; its last value must be the whole body
    // size.
    std::uint64_t reported = 0;
    ASSERT_EQ(connection.writeFile(descriptor, offset, body.size(),
                                   [&](std::uint64_t sent) { reported = sent; }),
              ErrorNone);
    ::close(descriptor);
    ASSERT_EQ(connection.endRequest(), ErrorNone);
    EXPECT_EQ(reported, body.size());
    EXPECT_EQ(connection.statusCode(), 200u);
    const std::vector<std::string> bodies = server.requestBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == body) << "the body the server read differs from the file's bytes";
}

constexpr std::size_t deafPieceSize = 16 * 1024;

// A body far beyond what the socket buffers hold, to a server that never reads it.
std::uint32_t sendToDeafServer(HttpConnection& connection, std::uint16_t port,
                               std::atomic<std::size_t>& progress) {
    // Each step returns the first nonzero error code it meets.
    if (const std::uint32_t error = connection.connect("localhost", port))
        return error;
    connection.openRequest("/upload");
    if (const std::uint32_t error = connection.beginRequest("Transfer-Encoding: chunked"))
        return error;
    const std::string piece = patterned(deafPieceSize);
    // 256 × 1024 pieces of 16 KiB come to 4 GiB, so the socket buffers fill long before the loop
    // ends. The bytes carry no chunk framing, because this server never reads them.
    for (int count = 0; count < 256 * 1024; ++count) {
        if (const std::uint32_t error = connection.write(piece))
            return error;
        progress += piece.size();
    }
    return ErrorNone;
}

// True once the writer got at least `least` bytes out and then none for a quiet spell: it is
// stuck in a write. False when the bound passed first.
bool waitUntilStalled(const std::atomic<std::size_t>& progress, std::size_t least) {
    // Polls every 10ms for up to 30s, and counts a stall only after 200ms with no new progress.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t seen = progress;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        const std::size_t now = progress;
        if (now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (seen >= least && std::chrono::steady_clock::now() - quietSince > 200ms) {
            return true;
        }
    }
    return false;
}

// The records go out as plain bytes do, through the same non-blocking writes: a server that
// stops reading is still cut by the progress time-out, and a cancel still ends the write.
TEST(HttpsConnection, AWriteTheServerDoesNotReadEnds) {
    const TemporaryFolder folder;
    const TestCertificate served = makeTestLeaf(authority(), {});
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "timed out");
        // Reading::Nothing makes the server complete the handshake and then read nothing, so the
        // client's writes back up.
        LoopbackTlsServer server(served.certificatePem, served.keyPem, "",
                                 LoopbackTlsServer::Reading::Nothing);
        ConnectionOptions options;
        options.tls.enabled = true;
        options.tls.authorityFile = writeAuthorityFile(folder);
        // Far beyond the bound when the cancel is to end the write.
        options.progressTimeout = cancel ? 60s : 1s;
        HttpConnection connection(options);
        std::atomic<std::size_t> progress = 0;
        auto result = std::async(std::launch::async, [&] {
            return sendToDeafServer(connection, server.port(), progress);
        });
        if (cancel) {
            // Waits for at least one piece to go out, so the cancel hits a blocked write rather
            // than the connect. The cancel comes before the ASSERT so the worker still ends if no
            // stall was seen; the future's destructor would otherwise block for the 60s time-out.
            const bool stalled = waitUntilStalled(progress, deafPieceSize);
            connection.cancel();
            ASSERT_TRUE(stalled);
        }
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), cancel ? ErrorCancelled : ErrorTimeout);
        // The handshake ended, so what failed was the write.
        EXPECT_EQ(server.serverNames().size(), 1u);
    }
}

} // namespace
