#pragma once

#include "CertificateDetails.h"
#include "HostLookup.h"
#include "RequestHead.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Error numbers, as the phone's HTTP library numbers them, so that callers that tell failures
// apart (a host that cannot be resolved) keep working unchanged.
enum Error : std::uint32_t {
    ErrorNone = 0,
    ErrorTimeout = 12002,
    ErrorNameNotResolved = 12007,
    // The service's certificate is refused; certificate() tells why and what it holds.
    ErrorCertificateDateInvalid = 12037,      // expired or not yet valid
    ErrorCertificateNameInvalid = 12038,      // issued for another host
    ErrorCertificateAuthorityInvalid = 12045, // untrusted, or not the one trusted before
    ErrorCancelled = 12017,
    // A step called out of order: sending before connecting, writing without beginRequest.
    ErrorIncorrectState = 12019,
    ErrorCannotConnect = 12029,
    ErrorConnectionAborted = 12030,
    ErrorInvalidServerResponse = 12152,
    // The path, the host or a header line holds a character that would break the request
    // apart.
    ErrorInvalidHeader = 12153,
    // TLS could not be set up at all: no common protocol version, a broken handshake, an
    // authority file that cannot be read.
    ErrorSecureChannel = 12157,
};

// Whether the error is one of the certificate's, which the user may answer by trusting it.
bool isCertificateError(std::uint32_t error);

struct TlsOptions {
    // Speak TLS (1.2 or later) to the service. Nothing is then ever sent in plain HTTP.
    bool enabled = false;
    // A PEM file of authorities trusted besides the system's store ("" for none), for a
    // service whose certificate a private authority signed.
    std::string authorityFile;
    // The SHA-256 fingerprint of the one certificate the user trusts for this service ("" for
    // none). That certificate is taken whatever else is wrong with it; any other is refused as
    // changed, even one that would pass every check.
    std::string trustedFingerprint;
};

struct ConnectionOptions {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
    // The longest a write or a read may go without progress.
    std::chrono::milliseconds progressTimeout{std::chrono::seconds(30)};
    // The longest an answer may take in all, from the end of the request to the end of its
    // body, however steadily it trickles in.
    std::chrono::milliseconds answerTimeout{std::chrono::seconds(120)};
    Resolver resolver = systemResolver;
    TlsOptions tls;
};

// One HTTP/1.1 exchange with a service (a POST unless the request names another method), driven
// step by step from a worker thread: connect, send the request (a body whole, or a header and then
// body bytes the caller frames itself), then read the status and the body. Every step returns 0 or
// one of the errors above; once a step has failed the connection is closed, and every later step
// returns that same error.
//
// `cancel` may be called from any other thread at any moment: the step in progress (a lookup,
// a connect, a write the server does not read, a read it never answers) returns at once with
// ErrorCancelled, and so does every later step.
class HttpConnection final {
public:
    explicit HttpConnection(ConnectionOptions options = {});
    ~HttpConnection();

    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    static constexpr std::string_view userAgent = "RudEvEzeve";
    // Copied body bytes are gathered up to this size before they go out in one gathered write.
    static constexpr std::size_t writeBufferSize = 64 * 1024;
    // Bytes written in place may gather up to this size, so that a caller's whole block of
    // them, framing included, goes out in one write: a few large writes cost the system far
    // less than many small ones.
    static constexpr std::size_t gatheredWriteSize = 1024 * 1024;
    // Over TLS, records are sealed up to about this size before they go out in one write.
    static constexpr std::size_t sealedBlockSize = 256 * 1024;
    // A file's bytes go out (writeFile) in writes of at most this size.
    static constexpr std::size_t fileSlice = 1024 * 1024;
    // The longest response body that is read; a longer one is an invalid response.
    static constexpr std::size_t responseBodyLimit = 64 * 1024;
    // The longest status line of an answer, and the longest block of its header fields after
    // it (the empty line included), give or take the few bytes the parser looks ahead; a
    // longer one is an invalid response.
    static constexpr std::size_t responseHeaderLimit = 8 * 1024;
    // Interim (1xx) answers read before the final one; more is an invalid response.
    static constexpr std::size_t interimAnswerLimit = 8;

    // The Host header's value: an IPv6 address goes in brackets, and any port but the scheme's
    // default (80, or 443 over TLS) follows.
    static std::string hostHeaderValue(const std::string& host, std::uint16_t port,
                                       bool secure = false);

    // Resolves host (a name, or an IPv4 or IPv6 address without brackets) and connects. A host
    // with a blank or a control character is refused with ErrorInvalidHeader. With TLS, the
    // handshake is part of the connection, under the answer time-out: the certificate must
    // chain to a trusted authority and name the host (an address among its IP entries), or be
    // the trusted one; otherwise the step fails with a certificate error, and nothing is sent.
    std::uint32_t connect(const std::string& host, std::uint16_t port);

    // The request line is "{method} {path} HTTP/1.1", then Host and User-Agent, then the
    // headers added here, each a whole line without its CRLF, in the order added. The answer
    // to a HEAD request has no body, whatever length its headers give.
    void openRequest(std::string path, Method method = Method::Post);
    void addHeader(std::string line);

    // Sends the headers with a Content-Length and the body, then reads the response header.
    std::uint32_t sendRequest(std::span<const std::byte> body);
    std::uint32_t sendRequest(std::string_view body);

    // Sends the headers (plus extraHeader, when not empty) with no body; the caller then
    // writes the body itself and ends the request, which reads the response header.
    std::uint32_t beginRequest(std::string_view extraHeader);
    std::uint32_t write(std::span<const std::byte> bytes);
    std::uint32_t write(std::string_view bytes);
    // Like write, but the bytes are not copied: they go out from where they are, in order with
    // everything else written, at the latest when flushInPlace or endRequest returns. The
    // caller keeps them alive and unchanged until then, or until a step has failed.
    std::uint32_t writeInPlace(std::span<const std::byte> bytes);
    // Sends what waits to be sent if any of it was written in place, so that the caller may
    // reuse that memory; copied bytes alone keep waiting for a full gathered write.
    std::uint32_t flushInPlace();
    // Sends `size` bytes of the open file `descriptor` from `offset` on, after what waits to be
    // sent, straight from the file to the socket (sendfile(2)) on a plain connection; over TLS
    // they are read and sealed as written ones are. `onSent` (may be empty) hears the bytes of
    // the file sent so far, after each write of at most a MiB. A file that ends early fails with
    // ErrorConnectionAborted: the length promised cannot be kept.
    std::uint32_t writeFile(int descriptor, std::uint64_t offset, std::uint64_t size,
                            const std::function<void(std::uint64_t)>& onSent = {});
    std::uint32_t endRequest();

    // After a step of sending failed because the server closed the connection: reads the
    // answer the server sent before it closed, as endRequest would have read it (a service
    // refuses a body it will not read to its end that way). 0 when an answer was read; else the
    // failure of that step, as before. Every later step then goes on as after endRequest.
    std::uint32_t readEarlyAnswer();

    // The service's certificate, once a TLS handshake got that far (problem None when it was
    // accepted); empty before.
    const CertificateDetails& certificate() const;

    // Valid after sendRequest, endRequest or readEarlyAnswer succeeded; 0 before.
    unsigned statusCode() const;
    // The value of the answer's first header of that name (in any case), once statusCode is
    // valid; nothing when the answer has no such header, or there is no answer yet.
    std::optional<std::string> header(std::string_view name) const;
    // Reads the whole response body, up to responseBodyLimit.
    std::uint32_t readBody(std::string& body);
    // Readies the connection for another request, as after connect, once an answer has been
    // read to its end (its body, if any, read or known to be empty) and the server keeps the
    // connection open. False, and nothing changed, otherwise; always over TLS.
    bool reuse();

    // From any thread: interrupts the step in progress and fails every later one.
    void cancel();
    bool cancelled() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace http
