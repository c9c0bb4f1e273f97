#include "HttpConnection.h"

#include "HostLookup.h"
#include "RequestHead.h"
#include "TlsRecordBuffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <pthread.h>
#include <span>
#include <sys/sendfile.h>
#include <system_error>
#include <unistd.h>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beastHttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

// What the verification saw of the certificate chain. Every check is let through the
// handshake and judged once it has ended, so that a certificate the user trusted may be taken
// whatever is wrong with it, and a refused one can be shown to the user in full.
struct ChainVerdict {
    bool leafSeen = false;
    bool hostChecked = false;
    bool expired = false;
    bool notYetValid = false;
    bool untrusted = false;
    bool wrongHost = false;
    CertificateDetails details;
};

// A name (subject or issuer) on one line, in RFC 2253 form, with every character outside
// printable ASCII escaped.
std::string nameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size > 0 ? size : 0));
    BIO_free(bio);
    return text;
}

std::string timeText(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return "unknown";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string fingerprintText(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
        char pair[4];
        std::snprintf(pair, sizeof pair, index == 0 ? "%02X" : ":%02X", digest[index]);
        text += pair;
    }
    return text;
}

// Called by OpenSSL for every certificate of the chain, and again for every problem found.
bool noteChain(ChainVerdict& verdict, const std::string& host, bool preverified,
               ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    const bool leaf = X509_STORE_CTX_get_error_depth(store) == 0;
    if (!preverified) {
        // The validity shown is the service's own certificate's: an authority above it that
        // is out of date makes the chain untrusted rather than the certificate expired.
        const int error = X509_STORE_CTX_get_error(store);
        if (leaf && error == X509_V_ERR_CERT_HAS_EXPIRED)
            verdict.expired = true;
        else if (leaf && error == X509_V_ERR_CERT_NOT_YET_VALID)
            verdict.notYetValid = true;
        else
            verdict.untrusted = true;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (leaf && certificate != nullptr) {
        verdict.leafSeen = true;
        CertificateDetails& details = verdict.details;
        details.host = host;
        details.subject = nameText(X509_get_subject_name(certificate));
        details.issuer = nameText(X509_get_issuer_name(certificate));
        details.validFrom = timeText(X509_get0_notBefore(certificate));
        details.validUntil = timeText(X509_get0_notAfter(certificate));
        details.fingerprint = fingerprintText(certificate);
        if (!verdict.hostChecked) {
            // Asio's check takes a name to the certificate's DNS entries and an address to its
            // IP entries only (RFC 6125), never to the common name when those exist.
            verdict.hostChecked = true;
            verdict.wrongHost = !ssl::host_name_verification(host)(true, context);
        }
    }
    return true;
}

// The verdict on a finished handshake: 0 when the certificate is taken, else the error, with
// the problem noted in the details.
std::uint32_t judge(ChainVerdict& verdict, const TlsOptions& tls) {
    if (!verdict.leafSeen || verdict.details.fingerprint.empty())
        return ErrorSecureChannel;
    CertificateDetails& details = verdict.details;
    if (!tls.trustedFingerprint.empty()) {
        if (sameFingerprint(tls.trustedFingerprint, details.fingerprint))
            return ErrorNone;
        details.problem = CertificateProblem::Changed;
        details.trustedBefore = normalizedFingerprint(tls.trustedFingerprint);
        return ErrorCertificateAuthorityInvalid;
    }
    if (verdict.expired) {
        details.problem = CertificateProblem::Expired;
        return ErrorCertificateDateInvalid;
    }
    if (verdict.notYetValid) {
        details.problem = CertificateProblem::NotYetValid;
        return ErrorCertificateDateInvalid;
    }
    if (verdict.untrusted) {
        details.problem = CertificateProblem::Untrusted;
        return ErrorCertificateAuthorityInvalid;
    }
    if (verdict.wrongHost) {
        details.problem = CertificateProblem::WrongHost;
        return ErrorCertificateNameInvalid;
    }
    return ErrorNone;
}

enum class Phase { Unconnected, Connected, Sending, Answered };

Error classify(const beast::error_code& error, Error otherwise) {
    if (error == beast::error::timeout)
        return ErrorTimeout;
    if (error.category() ==
        beastHttp::make_error_code(beastHttp::error::end_of_stream).category()) {
        // The stream ending before a whole message is a lost connection, not a bad answer.
        const bool cutShort =
            error == beastHttp::error::end_of_stream || error == beastHttp::error::partial_message;
        return cutShort ? ErrorConnectionAborted : ErrorInvalidServerResponse;
    }
    return otherwise;
}

} // namespace

// sendfile(2) takes no MSG_NOSIGNAL: writing to a connection the server has closed would
// raise SIGPIPE and end the process. The signal is blocked in this thread while one is held,
// and one that such a write raised is taken back before it is unblocked; one that was
// pending before is left as it was.
class PipeSignalHeld final {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

    // After a write failed with EPIPE.
    void takeBack() const {
        if (wasPending)
            return;
        const timespec none{};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
        // EPIPE is what the caller reports; the wait must not replace it.
        errno = EPIPE;
    }

private:
    sigset_t pipe;
    sigset_t before;
    bool wasPending = false;
};

struct HttpConnection::State {
    explicit State(ConnectionOptions options) : options(std::move(options)) {
        head.userAgent = std::string(userAgent);
    }

    ConnectionOptions options;
    std::atomic<bool> cancelRequested = false;
    HostLookup lookup;

    // Only the worker thread touches these; cancel reaches the stream through the context.
    asio::io_context context;
    beast::tcp_stream stream{context};
    // With TLS, the handshake and the answer go through this layer over `stream`, which still
    // carries the time-outs and is what a cancel or a failure closes; the request's records
    // are sealed into `sealed` and written to the socket as plain bytes are (see send).
    std::unique_ptr<ssl::context> tlsContext;
    // Declared before the layer that writes to it, so that it outlives it.
    TlsRecordBuffer sealed;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> secure;
    ChainVerdict verdict;
    Phase phase = Phase::Unconnected;
    std::uint32_t failure = ErrorNone;
    // A write failed because the server closed the connection: the answer it may have sent
    // first is still in the socket, for readEarlyAnswer.
    bool answerMayWait = false;
    RequestHead head;
    // A request body goes out in gathered writes: `pending` lists, in order, what is still to
    // be sent, pointing into the request head, into `staging` (copies of small writes) or at
    // the caller's own bytes. `staging` never grows, so the pointers into it stay valid.
    std::string requestHead;
    std::vector<char> staging;
    std::size_t staged = 0;
    std::vector<asio::const_buffer> pending;
    std::size_t pendingBytes = 0;
    bool pendingInPlace = false;
    beast::flat_buffer input;
    std::optional<beastHttp::response_parser<beastHttp::string_body>> parser;
    unsigned status = 0;
    // When the answer must have arrived whole, set as the request ends.
    std::chrono::steady_clock::time_point answerDeadline;

    std::uint32_t check(Phase expected) const {
        if (cancelRequested)
            return ErrorCancelled;
        if (failure != ErrorNone)
            return failure;
        return phase == expected ? ErrorNone : ErrorIncorrectState;
    }

    std::uint32_t fail(std::uint32_t error) {
        failure = error;
        stream.close();
        // Nothing is sent after a failure: the caller may free what it wrote in place.
        pending.clear();
        pendingBytes = 0;
        pendingInPlace = false;
        return error;
    }

    // A write that met a closed connection: the server may have answered before it closed (a
    // refusal of a body it will not read to its end), so the socket is kept for that answer.
    // Every other failure closes it as usual.
    std::uint32_t failWrite(const beast::error_code& error) {
        if (phase != Phase::Sending ||
            (error != asio::error::broken_pipe && error != asio::error::connection_reset))
            return fail(classify(error, ErrorConnectionAborted));
        failure = ErrorConnectionAborted;
        answerMayWait = true;
        pending.clear();
        pendingBytes = 0;
        pendingInPlace = false;
        return failure;
    }

    std::uint32_t readEarlyAnswer() {
        if (cancelRequested)
            return ErrorCancelled;
        if (!answerMayWait)
            return failure != ErrorNone ? failure : ErrorIncorrectState;
        const std::uint32_t writeError = failure;
        answerMayWait = false;
        failure = ErrorNone;
        // Nothing more of the request goes out; only its answer is read.
        beast::error_code ignored;
        stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
        if (readHeader() != ErrorNone) {
            // No answer came: the write's failure is what the caller is told, now and later.
            failure = writeError;
            return writeError;
        }
        return ErrorNone;
    }

    // Runs the operation just started to its end. Whatever it gives, once cancel was called
    // the outcome is a cancellation.
    std::uint32_t run(const beast::error_code& outcome, Error otherwise) {
        context.restart();
        context.run();
        if (cancelRequested)
            return fail(ErrorCancelled);
        return outcome ? fail(classify(outcome, otherwise)) : ErrorNone;
    }

    std::uint32_t headProblem(std::string_view lastHeader) const {
        if (head.path.empty())
            return ErrorIncorrectState;
        return head.valid(lastHeader) ? ErrorNone : ErrorInvalidHeader;
    }

    // Writes everything, restarting the progress time-out whenever some bytes went out. Asio
    // sends with MSG_NOSIGNAL on Linux, so writing to a connection the server has closed fails
    // with EPIPE instead of raising SIGPIPE, and no process-wide signal setting is needed. A
    // sequence of many buffers goes out in gathered writes (sendmsg with up to 64 of them).
    template <class Buffers> std::uint32_t send(const Buffers& buffers) {
        if (secure)
            return sendSealed(buffers);
        beast::buffers_suffix<Buffers> rest(buffers);
        while (beast::buffer_bytes(rest) > 0) {
            std::size_t written = 0;
            if (const std::uint32_t error = sendSome(rest, written))
                return error;
            rest.consume(written);
        }
        return ErrorNone;
    }

    // Over TLS the bytes are sealed into records a block at a time, and each block is sent as
    // plain bytes would be.
    template <class Buffers> std::uint32_t sendSealed(const Buffers& buffers) {
        auto next = asio::buffer_sequence_begin(buffers);
        const auto end = asio::buffer_sequence_end(buffers);
        asio::const_buffer current;
        for (;;) {
            if (cancelRequested)
                return fail(ErrorCancelled);
            if (!sealed.empty()) {
                std::size_t written = 0;
                const std::span<const std::byte> block = sealed.records();
                if (const std::uint32_t error =
                        sendSome(asio::buffer(block.data(), block.size()), written))
                    return error;
                sealed.consume(written);
                continue;
            }
            while (current.size() == 0 && next != end)
                current = *next++;
            if (current.size() == 0)
                return ErrorNone;
            // Sealing goes on across the buffers until a block is full, so that small pieces
            // (a request head, a chunk's framing) share the block and its write.
            while (sealed.records().size() < sealedBlockSize) {
                const auto taken = sealed.seal(
                    std::span(static_cast<const std::byte*>(current.data()), current.size()));
                if (!taken)
                    return fail(ErrorConnectionAborted);
                current += *taken;
                while (current.size() == 0 && next != end)
                    current = *next++;
                if (current.size() == 0)
                    break;
            }
        }
    }

    // Writes some of `buffers` to the socket: at once while it takes bytes, for the cost of a
    // plain non-blocking write (no timer to set, no turn of the event loop); only a full socket
    // is waited for, under the progress time-out.
    template <class Buffers> std::uint32_t sendSome(const Buffers& buffers, std::size_t& written) {
        if (cancelRequested)
            return fail(ErrorCancelled);
        beast::error_code outcome;
        written = stream.socket().write_some(buffers, outcome);
        if (!outcome)
            return ErrorNone;
        if (outcome != asio::error::would_block && outcome != asio::error::try_again)
            return failWrite(outcome);
        outcome = {};
        stream.expires_after(options.progressTimeout);
        stream.async_write_some(buffers, [&](beast::error_code error, std::size_t count) {
            outcome = error;
            written = count;
        });
        context.restart();
        context.run();
        if (cancelRequested)
            return fail(ErrorCancelled);
        if (outcome)
            return failWrite(outcome);
        return ErrorNone;
    }

    std::uint32_t flush() {
        const std::uint32_t error = send(std::span<const asio::const_buffer>(pending));
        pending.clear();
        pendingBytes = 0;
        pendingInPlace = false;
        staged = 0;
        return error;
    }

    // Adds bytes to what is to be sent; bytes that continue the last buffer in memory extend it,
    // which joins a chunk's closing CRLF and the next size line into one buffer.
    void queue(const void* data, std::size_t size) {
        if (size == 0)
            return;
        pendingBytes += size;
        if (!pending.empty()) {
            asio::const_buffer& last = pending.back();
            if (static_cast<const char*>(last.data()) + last.size() == data) {
                last = asio::const_buffer(last.data(), last.size() + size);
                return;
            }
        }
        pending.emplace_back(data, size);
    }

    std::uint32_t readSome() {
        // Each read must make progress in time, and all of them together must end by the
        // answer's deadline: a server sending a byte now and then would otherwise hold the
        // worker for as long as it likes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            answerDeadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return fail(ErrorTimeout);
        beast::error_code outcome;
        stream.expires_after(std::min(options.progressTimeout, left));
        const auto onRead = [&](beast::error_code error, std::size_t) { outcome = error; };
        if (secure)
            beastHttp::async_read_some(*secure, input, *parser, onRead);
        else
            beastHttp::async_read_some(stream, input, *parser, onRead);
        return run(outcome, ErrorConnectionAborted);
    }

    std::uint32_t readHeader() {
        // The request is out: what OpenSSL writes from now on, while it reads, goes out
        // through the stream that reads.
        sealed.detach();
        answerDeadline = std::chrono::steady_clock::now() + options.answerTimeout;
        for (std::size_t interim = 0;; ++interim) {
            // A server may send a few interim answers, not an endless stream of them.
            if (interim > interimAnswerLimit)
                return fail(ErrorInvalidServerResponse);
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(responseHeaderLimit));
            // The body's limit applies once the body is read, so that the status of an answer
            // with too long a body is still known.
            parser->body_limit(boost::none);
            // A HEAD answer's length is that of the body a GET would have had.
            parser->skip(head.method == Method::Head);
            while (!parser->is_header_done()) {
                if (const std::uint32_t error = readSome())
                    return error;
            }
            // Interim answers (RFC 9110 section 15.2) carry no body and precede the real one;
            // 101 is final, as it ends HTTP on this connection.
            const unsigned code = parser->get().result_int();
            if (code < 100 || code >= 200 || code == 101) {
                status = code;
                phase = Phase::Answered;
                return ErrorNone;
            }
        }
    }

    // Nothing thrown inside a step (only memory running out, or a timer the system cannot set)
    // leaves the connection: the step fails as a lost connection instead.
    template <class Step> std::uint32_t guarded(Step step) {
        try {
            return step();
        } catch (const std::exception&) {
            return fail(ErrorConnectionAborted);
        }
    }

    std::uint32_t connect(const std::string& name, std::uint16_t number) {
        if (const std::uint32_t error = check(Phase::Unconnected))
            return error;
        // The host goes into the Host header as it stands; refused here, nothing is looked
        // up or sent.
        if (!validHost(name))
            return fail(ErrorInvalidHeader);
        head.host = name;
        head.port = number;
        std::vector<Tcp::endpoint> endpoints;
        boost::system::error_code error;
        if (const auto address = asio::ip::make_address(name, error); !error) {
            endpoints.emplace_back(address, number);
        } else {
            for (const std::string& text : lookup.run(options.resolver, name, cancelRequested)) {
                if (const auto found = asio::ip::make_address(text, error); !error)
                    endpoints.emplace_back(found, number);
            }
            if (cancelRequested)
                return fail(ErrorCancelled);
        }
        if (endpoints.empty())
            return fail(ErrorNameNotResolved);

        // One time-out for the whole list: a name with many dead addresses still fails in time.
        beast::error_code outcome;
        stream.expires_after(options.connectTimeout);
        stream.async_connect(
            endpoints, [&](beast::error_code failed, const Tcp::endpoint&) { outcome = failed; });
        if (const std::uint32_t failed = run(outcome, ErrorCannotConnect))
            return failed;
        // The body is gathered into large writes here, so Nagle's algorithm would only hold
        // back the last small piece of a request until the server acknowledges the one before.
        stream.socket().set_option(Tcp::no_delay(true), error);
        // Writes are tried at once and only waited for when the socket is full (see send).
        stream.socket().non_blocking(true, error);
        if (error)
            return fail(ErrorConnectionAborted);
        if (options.tls.enabled) {
            if (const std::uint32_t failed = handshake(name))
                return failed;
        }
        phase = Phase::Connected;
        return ErrorNone;
    }

    std::uint32_t handshake(const std::string& name) {
        head.secure = true;
        tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
        boost::system::error_code error;
        SSL_CTX_set_min_proto_version(tlsContext->native_handle(), TLS1_2_VERSION);
        tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_compression,
                                error);
        tlsContext->set_default_verify_paths(error);
        // A store the system lacks is not an error: only the named authorities, or a trusted
        // fingerprint, can then pass.
        if (!options.tls.authorityFile.empty()) {
            tlsContext->load_verify_file(options.tls.authorityFile, error);
            if (error)
                return fail(ErrorSecureChannel);
        }
        secure = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(stream, *tlsContext);
        secure->set_verify_mode(ssl::verify_peer, error);
        secure->set_verify_callback(
            [this, name](bool preverified, ssl::verify_context& context) {
                return noteChain(verdict, name, preverified, context);
            },
            error);
        if (error)
            return fail(ErrorSecureChannel);
        // Server Name Indication carries host names only (RFC 6066 section 3); an address is
        // matched against the certificate's IP entries instead.
        boost::system::error_code notAddress;
        asio::ip::make_address(name, notAddress);
        if (notAddress && SSL_set_tlsext_host_name(secure->native_handle(), name.c_str()) != 1)
            return fail(ErrorSecureChannel);

        // The handshake is the first exchange the answer waits for, so the answer's time-out
        // bounds it as a whole, and the progress time-out each of its steps.
        beast::error_code outcome;
        stream.expires_after(std::min(options.progressTimeout, options.answerTimeout));
        secure->async_handshake(ssl::stream_base::client,
                                [&](beast::error_code failed) { outcome = failed; });
        context.restart();
        context.run();
        if (cancelRequested)
            return fail(ErrorCancelled);
        if (outcome == beast::error::timeout)
            return fail(ErrorTimeout);
        // The certificate never fails the handshake itself (see noteChain): a failure here is
        // the protocol's.
        if (outcome)
            return fail(ErrorSecureChannel);
        verdict.details.port = head.port;
        if (const std::uint32_t refused = judge(verdict, options.tls))
            return fail(refused);
        if (!sealed.attach(secure->native_handle(), sealedBlockSize))
            return fail(ErrorSecureChannel);
        return ErrorNone;
    }

    std::uint32_t sendRequest(std::span<const std::byte> body) {
        if (const std::uint32_t error = check(Phase::Connected))
            return error;
        const std::string length = "Content-Length: " + std::to_string(body.size());
        if (const std::uint32_t error = headProblem(length))
            return error;
        const std::string text = head.text(length);
        phase = Phase::Sending;
        if (const std::uint32_t error =
                send(std::array{asio::buffer(text), asio::buffer(body.data(), body.size())}))
            return error;
        return readHeader();
    }

    std::uint32_t beginRequest(std::string_view extraHeader) {
        if (const std::uint32_t error = check(Phase::Connected))
            return error;
        if (const std::uint32_t error = headProblem(extraHeader))
            return error;
        requestHead = head.text(extraHeader);
        staging.resize(writeBufferSize);
        staged = 0;
        pending.clear();
        pendingBytes = 0;
        pendingInPlace = false;
        queue(requestHead.data(), requestHead.size());
        phase = Phase::Sending;
        return pendingBytes >= gatheredWriteSize ? flush() : ErrorNone;
    }

    std::uint32_t write(std::span<const std::byte> bytes) {
        if (const std::uint32_t error = check(Phase::Sending))
            return error;
        while (!bytes.empty()) {
            // A full staging buffer is always flushed at once, so there is room for a byte.
            const std::size_t taken = std::min(staging.size() - staged, bytes.size());
            char* const place = staging.data() + staged;
            std::memcpy(place, bytes.data(), taken);
            staged += taken;
            queue(place, taken);
            bytes = bytes.subspan(taken);
            if (staged == staging.size() || pendingBytes >= gatheredWriteSize) {
                if (const std::uint32_t error = flush())
                    return error;
            }
        }
        return ErrorNone;
    }

    std::uint32_t writeInPlace(std::span<const std::byte> bytes) {
        if (const std::uint32_t error = check(Phase::Sending))
            return error;
        queue(bytes.data(), bytes.size());
        pendingInPlace = pendingInPlace || !bytes.empty();
        return pendingBytes >= gatheredWriteSize ? flush() : ErrorNone;
    }

    std::uint32_t flushInPlace() {
        if (const std::uint32_t error = check(Phase::Sending))
            return error;
        return pendingInPlace ? flush() : ErrorNone;
    }

    std::uint32_t writeFile(int descriptor, std::uint64_t offset, std::uint64_t size,
                            const std::function<void(std::uint64_t)>& onSent) {
        if (const std::uint32_t error = check(Phase::Sending))
            return error;
        if (!pending.empty()) {
            if (const std::uint32_t error = flush())
                return error;
        }
        std::uint64_t sent = 0;
        if (secure) {
            // No kernel TLS here: the bytes pass through memory to be sealed.
            std::vector<std::byte> piece(std::min<std::uint64_t>(size, fileSlice));
            while (sent < size) {
                const auto wanted =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
                const ssize_t got =
                    ::pread(descriptor, piece.data(), wanted, static_cast<off_t>(offset + sent));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return fail(ErrorConnectionAborted);
                if (const std::uint32_t error =
                        send(asio::buffer(piece.data(), static_cast<std::size_t>(got))))
                    return error;
                sent += static_cast<std::uint64_t>(got);
                if (onSent)
                    onSent(sent);
            }
            return ErrorNone;
        }
        const int socket = stream.socket().native_handle();
        const PipeSignalHeld held;
        while (sent < size) {
            if (cancelRequested)
                return fail(ErrorCancelled);
            auto at = static_cast<off_t>(offset + sent);
            const auto wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, fileSlice));
            const ssize_t count = ::sendfile(socket, descriptor, &at, wanted);
            if (count > 0) {
                sent += static_cast<std::uint64_t>(count);
                if (onSent)
                    onSent(sent);
                continue;
            }
            if (count == 0)
                return fail(ErrorConnectionAborted);
            if (errno == EINTR)
                continue;
            if (errno == EPIPE)
                held.takeBack();
            if (errno != EAGAIN)
                return failWrite(beast::error_code(errno, beast::system_category()));
            // A full socket is waited for under the progress time-out, as written bytes are;
            // a cancel closes the stream, which ends the wait.
            beast::error_code outcome;
            bool timedOut = false;
            asio::steady_timer timer(context, options.progressTimeout);
            stream.socket().async_wait(asio::socket_base::wait_write, [&](beast::error_code error) {
                outcome = error;
                timer.cancel();
            });
            timer.async_wait([&](beast::error_code error) {
                if (!error) {
                    timedOut = true;
                    beast::error_code ignored;
                    stream.socket().cancel(ignored);
                }
            });
            context.restart();
            context.run();
            if (cancelRequested)
                return fail(ErrorCancelled);
            if (timedOut)
                return failWrite(beast::error::timeout);
            if (outcome)
                return failWrite(outcome);
        }
        return ErrorNone;
    }

    std::uint32_t endRequest() {
        if (const std::uint32_t error = check(Phase::Sending))
            return error;
        if (!pending.empty()) {
            if (const std::uint32_t error = flush())
                return error;
        }
        return readHeader();
    }

    bool reuse() {
        if (cancelRequested || failure != ErrorNone || phase != Phase::Answered || secure ||
            !parser || !parser->is_done() || !parser->keep_alive() || input.size() != 0)
            return false;
        parser.reset();
        status = 0;
        head.path.clear();
        head.headers.clear();
        phase = Phase::Connected;
        return true;
    }

    std::uint32_t readBody(std::string& body) {
        if (const std::uint32_t error = check(Phase::Answered))
            return error;
        if (!parser->is_done()) {
            // The parser checks a Content-Length against its limit only while reading the
            // header; checked here first, no buffer is ever reserved for a huge length.
            const auto length = parser->content_length();
            if (length && *length > responseBodyLimit)
                return fail(ErrorInvalidServerResponse);
            parser->body_limit(responseBodyLimit);
        }
        // Read until the message ends, however long it takes to arrive in pieces: stopping at
        // whatever happens to have arrived would cut the answer short.
        while (!parser->is_done()) {
            if (const std::uint32_t error = readSome())
                return error;
        }
        body = parser->get().body();
        return ErrorNone;
    }
};

HttpConnection::HttpConnection(ConnectionOptions options)
    : state(std::make_unique<State>(std::move(options))) {}

HttpConnection::~HttpConnection() = default;

std::uint32_t HttpConnection::connect(const std::string& host, std::uint16_t port) {
    return state->guarded([&] { return state->connect(host, port); });
}

void HttpConnection::openRequest(std::string path, Method method) {
    state->head.method = method;
    state->head.path = std::move(path);
    state->head.headers.clear();
}

void HttpConnection::addHeader(std::string line) {
    state->guarded([&] {
        state->head.headers.push_back(std::move(line));
        return ErrorNone;
    });
}

std::uint32_t HttpConnection::sendRequest(std::span<const std::byte> body) {
    return state->guarded([&] { return state->sendRequest(body); });
}

std::uint32_t HttpConnection::sendRequest(std::string_view body) {
    return sendRequest(std::as_bytes(std::span(body.data(), body.size())));
}

std::uint32_t HttpConnection::beginRequest(std::string_view extraHeader) {
    return state->guarded([&] { return state->beginRequest(extraHeader); });
}

std::uint32_t HttpConnection::write(std::span<const std::byte> bytes) {
    return state->guarded([&] { return state->write(bytes); });
}

std::uint32_t HttpConnection::write(std::string_view bytes) {
    return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::uint32_t HttpConnection::writeInPlace(std::span<const std::byte> bytes) {
    return state->guarded([&] { return state->writeInPlace(bytes); });
}

std::uint32_t HttpConnection::flushInPlace() {
    return state->guarded([&] { return state->flushInPlace(); });
}

std::uint32_t HttpConnection::writeFile(int descriptor, std::uint64_t offset, std::uint64_t size,
                                        const std::function<void(std::uint64_t)>& onSent) {
    return state->guarded([&] { return state->writeFile(descriptor, offset, size, onSent); });
}

std::uint32_t HttpConnection::endRequest() {
    return state->guarded([&] { return state->endRequest(); });
}

const CertificateDetails& HttpConnection::certificate() const {
    return state->verdict.details;
}

bool isCertificateError(std::uint32_t error) {
    return error == ErrorCertificateDateInvalid || error == ErrorCertificateNameInvalid ||
           error == ErrorCertificateAuthorityInvalid;
}

unsigned HttpConnection::statusCode() const {
    return state->status;
}

std::optional<std::string> HttpConnection::header(std::string_view name) const {
    if (state->status == 0 || !state->parser)
        return std::nullopt;
    const auto& fields = state->parser->get();
    const auto found = fields.find(beast::string_view(name.data(), name.size()));
    if (found == fields.end())
        return std::nullopt;
    return std::string(found->value());
}

std::uint32_t HttpConnection::readEarlyAnswer() {
    return state->guarded([&] { return state->readEarlyAnswer(); });
}

bool HttpConnection::reuse() {
    return state->reuse();
}

std::uint32_t HttpConnection::readBody(std::string& body) {
    return state->guarded([&] { return state->readBody(body); });
}

void HttpConnection::cancel() {
    state->cancelRequested = true;
    try {
        state->lookup.cancel();
        // The stream belongs to the worker: it is closed from inside the worker's run, which
        // makes the operation in progress end at once. Posted while no step runs, it is run by
        // none: every later step sees the flag before it starts.
        asio::post(state->context, [connection = state.get()] { connection->stream.close(); });
    } catch (const std::exception&) {
        // Without memory to post the close, the flag alone still fails every later step.
    }
}

bool HttpConnection::cancelled() const {
    return state->cancelRequested;
}

} // namespace http
