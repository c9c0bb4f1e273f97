#include "HttpConnection.h"
#include "LoopbackHttpServer.h"
#include "LoopbackTlsServer.h"
#include "TemporaryFolder.h"
#include "TestCertificates.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace http;
using namespace std::chrono_literals;

// One authority for the whole table: making keys is the slow part of these tests.
const TestCertificate& authority() {
    static const TestCertificate made = makeTestAuthority();
    return made;
}

std::string writeAuthorityFile(const TemporaryFolder& folder) {
    const auto path = folder.path() / "authority.pem";
    std::ofstream(path) << authority().certificatePem;
    return path.string();
}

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

enum class Signer { Authority, Itself };
enum class Trust { None, AuthorityFile, ServedFingerprint, OtherFingerprint };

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
    for (const CertificateCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        const TestCertificate served = entry.signer == Signer::Authority
                                           ? makeTestLeaf(authority(), entry.request)
                                           : makeSelfSignedTestLeaf(entry.request);
        LoopbackTlsServer server(served.certificatePem, served.keyPem);
        ConnectionOptions options;
        options.tls.enabled = true;
        if (entry.trust == Trust::AuthorityFile)
            options.tls.authorityFile = authorityFile;
        else if (entry.trust == Trust::ServedFingerprint)
            options.tls.trustedFingerprint = served.fingerprint;
        else if (entry.trust == Trust::OtherFingerprint)
            options.tls.trustedFingerprint = otherFingerprint;

        HttpConnection connection(options);
        ASSERT_EQ(connection.connect(entry.host, server.port()), entry.expected);
        const CertificateDetails& details = connection.certificate();
        EXPECT_EQ(details.problem, entry.problem);
        EXPECT_EQ(details.fingerprint, served.fingerprint);
        EXPECT_EQ(details.host, entry.host);
        EXPECT_NE(details.subject.find("CN=" + entry.request.commonName), std::string::npos);
        EXPECT_NE(details.issuer.find(entry.signer == Signer::Authority
                                          ? "CN=Lumivista Test CA"
                                          : "CN=" + entry.request.commonName),
                  std::string::npos);
        if (entry.expected != ErrorNone) {
            EXPECT_TRUE(isCertificateError(entry.expected));
            EXPECT_FALSE(certificateProblemSentence(details).empty());
            continue;
        }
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
        EXPECT_NE(server.requestHeads()[0].find(std::string("Host: ") + entry.host + ":" +
                                                std::to_string(server.port()) + "\r\n"),
                  std::string::npos);
    }
}

// The validity shown is the service's own certificate's; an authority out of date above it
// makes the chain untrusted, not the certificate expired.
TEST(HttpsConnection, AnExpiredAuthorityMakesTheChainUntrusted) {
    const TemporaryFolder folder;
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

TEST(HttpsConnection, ComparesFingerprintsHoweverTheyAreWritten) {
    const std::string colons = makeSelfSignedTestLeaf({}).fingerprint;
    std::string bare;
    for (const char character : colons) {
        if (character != ':')
            bare += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    EXPECT_TRUE(sameFingerprint(colons, bare));
    EXPECT_EQ(normalizedFingerprint(bare), colons);
    EXPECT_FALSE(sameFingerprint(colons, ""));
    EXPECT_FALSE(sameFingerprint("", ""));
    EXPECT_FALSE(sameFingerprint(colons, bare.substr(2)));
    EXPECT_FALSE(sameFingerprint(colons, "zz" + bare.substr(2)));
}

// A service that speaks plain HTTP on the address: the client's first bytes are a TLS record,
// never a request, and the answer in plain HTTP is not taken for one.
TEST(HttpsConnection, NeverFallsBackToPlainHttp) {
    LoopbackHttpServer::Behaviour plain;
    plain.closeAfterBytes = 1;
    plain.answerBeforeClose = true;
    LoopbackHttpServer server(plain);
    ConnectionOptions options;
    options.tls.enabled = true;
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("127.0.0.1", server.port()), ErrorSecureChannel);
    connection.openRequest("/upload");
    EXPECT_EQ(connection.sendRequest(std::string_view("password=secret")), ErrorSecureChannel);
    ASSERT_TRUE(server.waitForConnections(1));
    for (const LoopbackHttpServer::Request& request : server.requests()) {
        ASSERT_FALSE(request.raw.empty());
        EXPECT_EQ(request.raw[0], '\x16'); // a TLS handshake record
        EXPECT_EQ(request.raw.find("POST"), std::string::npos);
        EXPECT_EQ(request.raw.find("secret"), std::string::npos);
    }
    EXPECT_EQ(server.connectionCount(), 1u);
}

// A server that accepts and never answers the client's hello.
LoopbackHttpServer::Behaviour silent() {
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
    std::thread worker([&] { result = connection.connect("127.0.0.1", server.port()); });
    ASSERT_TRUE(server.waitForConnections(1, 30s));
    connection.cancel();
    worker.join();
    EXPECT_EQ(result, ErrorCancelled);
}

TEST(HttpsConnection, TheAnswerTimeOutBoundsTheHandshake) {
    LoopbackHttpServer server(silent());
    ConnectionOptions options;
    options.tls.enabled = true;
    options.answerTimeout = 100ms;
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("127.0.0.1", server.port()), ErrorTimeout);
    EXPECT_TRUE(connection.certificate().fingerprint.empty());
}

TEST(HttpsConnection, AnAuthorityFileThatCannotBeReadFailsTheConnection) {
    const TemporaryFolder folder;
    const TestCertificate served = makeTestLeaf(authority(), {});
    LoopbackTlsServer server(served.certificatePem, served.keyPem);
    ConnectionOptions options;
    options.tls.enabled = true;
    options.tls.authorityFile = (folder.path() / "missing.pem").string();
    HttpConnection connection(options);
    EXPECT_EQ(connection.connect("localhost", server.port()), ErrorSecureChannel);
    EXPECT_TRUE(server.requestHeads().empty());
}

} // namespace
