/*
 * Speaks the S3 REST protocol over one plain HTTP/1.1 connection per request, built with
 * Boost.Beast and run on the caller's thread. Each operation builds a Request (method, path-style
 * path, already-encoded query, optional body) and hands it to send. send signs the request with
 * S3Signer, resolves and connects under the connect time-out, writes the head and body in pieces
 * under the progress time-out, and reads the answer's header. On success it can hand the open
 * Exchange back, for a header field or for an ExchangeReader that streams the body. Otherwise it
 * reads the body whole, and the small XML answers are picked apart by string search, not by an XML
 * parser.
 */
#include "S3Client.h"

#include "S3Signer.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <ctime>
#include <limits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beastHttp = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

// Request bodies go out in writes of this size, each under the progress time-out.
constexpr std::size_t writePieceSize = 1024 * 1024;
// An error code or a value taken from an answer into a message is cut to this length.
constexpr std::size_t quotedLimit = 200;

// Text from the store made safe to show: printable ASCII only, bounded.
std::string quoted(std::string_view text) {
    // Keeps only bytes from space to tilde and puts '?' for the rest, whether char is signed or
    // not: "Bad\nKey" becomes "Bad?Key". Anything past the first 200 bytes is dropped.
    std::string safe;
    for (const char c : text.substr(0, quotedLimit))
        safe += c >= 0x20 && c < 0x7f ? c : '?';
    return safe;
}

// The x-amz-date form the signature covers: a four-digit year, month, day, 'T', hour, minute,
// second and 'Z', 16 characters in UTC, so the 20-byte buffer holds them and the NUL.
std::string amzDateNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[20];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Seconds since the epoch of an ISO 8601 time as S3 writes it (2026-12-13T17:21:43.313Z); 0
// when it is not one.
std::int64_t isoTime(std::string_view text) {
    // Reads six numbers at fixed places (year at 0 for 4 digits, then month, day, hour, minute and
    // second at 5, 8, 11, 14 and 17 for 2 each) and does not check the separators between them.
    // Anything after the seconds, such as a fraction and 'Z', is ignored.
    std::tm parts{};
    int values[6] = {};
    const std::size_t offsets[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
    // The seconds end at index 19, so shorter text cannot hold them all.
    if (text.size() < 19)
        return 0;
    for (int index = 0; index < 6; ++index) {
        const char* begin = text.data() + offsets[index];
        const char* end = begin + widths[index];
        if (std::from_chars(begin, end, values[index]).ptr != end)
            return 0;
    }
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whatever
    // the local zone.
    parts.tm_year = values[0] - 1900;
    parts.tm_mon = values[1] - 1;
    parts.tm_mday = values[2];
    parts.tm_hour = values[3];
    parts.tm_min = values[4];
    parts.tm_sec = values[5];
    return static_cast<std::int64_t>(timegm(&parts));
}

// Escapes the characters that would end or break an element's text. An ETag usually comes with its
// double quotes, so "abc" in quotes goes out as &quot;abc&quot;. The apostrophe is left as it is.
std::string xmlEscaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// The text of an element with the five predefined entities and numeric references below 128
// decoded; nothing when it holds another reference or markup.
std::optional<std::string> xmlText(std::string_view raw) {
    // Markup inside means a child element or a CDATA section. It is refused rather than read as
    // text.
    if (raw.find('<') != std::string_view::npos)
        return std::nullopt;
    std::string text;
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        text.append(raw.substr(0, amp));
        if (amp == std::string_view::npos)
            break;
        raw.remove_prefix(amp);
        // A reference must end within 8 bytes of its '&' (the ';' of "&amp;" is at 4). A bare '&'
        // with no ';' close by makes the whole text unreadable.
        const auto semicolon = raw.find(';');
        if (semicolon == std::string_view::npos || semicolon > 8)
            return std::nullopt;
        const std::string_view entity = raw.substr(1, semicolon - 1);
        raw.remove_prefix(semicolon + 1);
        if (entity == "amp")
            text += '&';
        else if (entity == "lt")
            text += '<';
        else if (entity == "gt")
            text += '>';
        else if (entity == "quot")
            text += '"';
        else if (entity == "apos")
            text += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            // "&#65;" and "&#x41;" both give 'A'. Only codes 1 to 127 are taken, since each must
            // be a single byte. A reference with no digits, such as "&#x;", leaves code at 0 and
            // is refused.
            int code = 0;
            const bool hexadecimal = entity[1] == 'x';
            const char* begin = entity.data() + (hexadecimal ? 2 : 1);
            const char* end = entity.data() + entity.size();
            if (std::from_chars(begin, end, code, hexadecimal ? 16 : 10).ptr != end || code <= 0 ||
                code >= 128)
                return std::nullopt;
            text += static_cast<char>(code);
        } else {
            return std::nullopt;
        }
    }
    return text;
}

// The contents of each <name>...</name> in `xml`, in order. S3's answers put no attributes on
// the elements read here, and the elements read do not nest in themselves.
std::vector<std::string_view> xmlElements(std::string_view xml, std::string_view name) {
    // Plain substring search. "<Key>" cannot match "<KeyCount>" because the '>' is part of the
    // pattern. An element that is never closed ends the search. The views point into `xml`, so
    // they are valid only while it lives.
    std::vector<std::string_view> elements;
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    std::size_t position = 0;
    while (true) {
        const auto start = xml.find(open, position);
        if (start == std::string_view::npos)
            break;
        const auto end = xml.find(close, start + open.size());
        if (end == std::string_view::npos)
            break;
        elements.push_back(xml.substr(start + open.size(), end - start - open.size()));
        // The search goes on after the closing tag, so sibling elements come out in document
        // order.
        position = end + close.size();
    }
    return elements;
}

// The text of the first <name> in `xml`; nothing when there is none or it cannot be read.
std::optional<std::string> xmlValue(std::string_view xml, std::string_view name) {
    // Only the first match counts. Later elements of the same name are ignored.
    const auto elements = xmlElements(xml, name);
    if (elements.empty())
        return std::nullopt;
    return xmlText(elements.front());
}

// The whole text must be digits. "", "12a" and "-1" give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, value).ptr != end)
        return std::nullopt;
    return value;
}

// Path-style addressing: the bucket is the first segment of the path, not part of the host name.
std::string objectPath(std::string_view bucket, std::string_view key) {
    return "/" + S3Signer::uriEncode(bucket, false) + "/" + S3Signer::uriEncode(key, true);
}

// Both sides are encoded here, so the query the signer covers is the same text that goes on the
// wire.
std::string queryPair(std::string_view name, std::string_view value) {
    return S3Signer::uriEncode(name, false) + "=" + S3Signer::uriEncode(value, false);
}

} // namespace

// `body` is a view: the caller's bytes must outlive send. `head` marks an answer whose header
// declares a length with no body behind it.
struct S3Client::Request {
    Request(std::string method, std::string path, std::string query = {})
        : method(std::move(method)), path(std::move(path)), query(std::move(query)) {}

    std::string method;
    std::string path;
    std::string query; // encoded pairs, as sent
    std::vector<S3Signer::Header> headers;
    std::string_view body;
    bool head = false;
};

// One request's connection and the parser of its answer, kept open while a Reader streams the
// body.
struct S3Client::Exchange {
    // Each exchange has its own io_context, so requests on different threads share no event loop.
    explicit Exchange(std::chrono::milliseconds progressTimeout)
        : progressTimeout(progressTimeout) {}

    // Runs one asynchronous step to its end, or until the stream's deadline cancels it.
    template <typename Start> beast::error_code step(Start start) {
        // would_block marks "not finished". It is what remains when the deadline cancels the step
        // before its handler has run. The deadline is set again for each step, so the progress
        // time-out bounds each write or read, not the whole transfer. restart is needed because
        // run leaves the context stopped once it runs out of work.
        beast::error_code result = asio::error::would_block;
        stream.expires_after(progressTimeout);
        start([&result](beast::error_code error, auto&&...) { result = error; });
        context.restart();
        context.run();
        return result;
    }

    std::chrono::milliseconds progressTimeout;
    asio::io_context context;
    beast::tcp_stream stream{context};
    beast::flat_buffer buffer;
    beastHttp::response_parser<beastHttp::buffer_body> parser;
};

S3Client::S3Client(S3Settings settings) : settings(std::move(settings)) {}

bool S3Client::signsBody(std::string_view host, std::size_t size) {
    // Small bodies (requests of the protocol's own, the last part of an upload) cost nothing to
    // sign.
    constexpr std::size_t largestSigned = 1 << 20;
    if (size < largestSigned)
        return true;
    if (host == "localhost")
        return false;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(std::string(host), error);
    return error || !address.is_loopback();
}

S3Answer S3Client::send(Request& request, std::string* body,
                        std::unique_ptr<Exchange>* keepOpen) const {
    // A fresh connection for every request. The Connection: close header below means it is never
    // reused.
    auto exchange = std::make_unique<Exchange>(settings.progressTimeout);
    S3Answer answer;

    // The Host header leaves out port 80 and puts an IPv6 literal in brackets: host ::1 on port
    // 9000 becomes "[::1]:9000".
    const bool defaultPort = settings.port == 80;
    const bool ipv6 = settings.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + settings.host + "]" : settings.host;
    if (!defaultPort)
        host += ":" + std::to_string(settings.port);
    const std::string date = amzDateNow();
    // The hash is computed first because the signature covers it, and it goes out again in its own
    // header.
    const std::string payloadHash = signsBody(settings.host, request.body.size())
                                        ? S3Signer::sha256Hex(request.body)
                                        : std::string("UNSIGNED-PAYLOAD");
    // These headers are added after the caller's own (a Range, a Content-Type), so that every
    // header is in place when the signer sees them.
    request.headers.push_back({"Host", host});
    request.headers.push_back({"x-amz-date", date});
    request.headers.push_back({"x-amz-content-sha256", payloadHash});
    const S3Signer signer(settings.accessKey, settings.secretKey, settings.region);
    const std::string authorization = signer.authorization(
        request.method, request.path, request.query, request.headers, payloadHash, date);

    std::string head = request.method + " " + request.path;
    if (!request.query.empty())
        head += "?" + request.query;
    head += " HTTP/1.1\r\n";
    // Checked after signing but before anything is sent: a CR or LF in a value, or a colon in a
    // name, would split or forge header lines.
    for (const auto& header : request.headers) {
        if (header.value.find_first_of("\r\n") != std::string::npos ||
            header.name.find_first_of("\r\n:") != std::string::npos) {
            answer.error = "a header holds a line break";
            return answer;
        }
        head += header.name + ": " + header.value + "\r\n";
    }
    head += "Authorization: " + authorization + "\r\n";
    // Content-Length goes out on every request, 0 when there is no body.
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";

    // The name is looked up by the system resolver in the background, under the connect
    // time-out; an address is taken as it is.
    Tcp::resolver resolver(exchange->context);
    Tcp::resolver::results_type endpoints;
    beast::error_code error = asio::error::would_block;
    resolver.async_resolve(settings.host, std::to_string(settings.port),
                           [&](beast::error_code resolved, Tcp::resolver::results_type results) {
                               error = resolved;
                               endpoints = std::move(results);
                           });
    // Resolving is bounded by the connect time-out through run_for. If the handler has not run by
    // then, the lookup is cancelled and the request given up.
    exchange->context.run_for(settings.connectTimeout);
    if (error == asio::error::would_block) {
        resolver.cancel();
        answer.error = "the store's host name could not be looked up in time";
        return answer;
    }
    if (error) {
        answer.error = "the store's host name could not be looked up: " + error.message();
        return answer;
    }
    // The stream's deadline bounds the connect. async_connect tries each resolved endpoint in turn
    // until one answers.
    exchange->stream.expires_after(settings.connectTimeout);
    error = asio::error::would_block;
    exchange->stream.async_connect(
        endpoints,
        [&error](beast::error_code connected, const Tcp::endpoint&) { error = connected; });
    exchange->context.restart();
    exchange->context.run();
    if (error) {
        answer.error = "cannot connect to the store: " + error.message();
        return answer;
    }

    // The head goes first, then the body in 1 MiB writes, each under a fresh progress deadline. A
    // 2.5 MiB body goes out as writes of 1, 1 and 0.5 MiB. A slow upload that keeps moving is not
    // cut off, while one that stalls for the time-out is.
    error = exchange->step([&](auto handler) {
        asio::async_write(exchange->stream, asio::buffer(head), std::move(handler));
    });
    // The loop stops at the first error, which is then judged below.
    for (std::size_t sent = 0; !error && sent < request.body.size(); sent += writePieceSize) {
        const std::string_view piece = request.body.substr(sent, writePieceSize);
        error = exchange->step([&](auto handler) {
            asio::async_write(exchange->stream, asio::buffer(piece.data(), piece.size()),
                              std::move(handler));
        });
    }
    // A store may answer and close before it has read a body it refuses; its answer still
    // says why.
    if (error && error != asio::error::broken_pipe && error != asio::error::connection_reset) {
        answer.error = error == beast::error::timeout
                           ? "the store stopped taking the request"
                           : "sending to the store failed: " + error.message();
        return answer;
    }

    // answerHeaderLimit bounds the header. For HEAD, skip tells the parser that the Content-Length
    // describes the object and that no body follows.
    auto& parser = exchange->parser;
    parser.header_limit(answerHeaderLimit);
    // An object's body is streamed, and a body read whole has its own bound below.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (request.head)
        parser.skip(true);
    error = exchange->step([&](auto handler) {
        beastHttp::async_read_header(exchange->stream, exchange->buffer, parser,
                                     std::move(handler));
    });
    if (error) {
        answer.error = error == beast::error::timeout
                           ? "the store did not answer in time"
                           : "no answer from the store: " + error.message();
        return answer;
    }
    answer.status = parser.get().result_int();
    const bool success = answer.status >= 200 && answer.status < 300;

    // Only a success is handed back, with its body unread: the caller reads header fields (ETag,
    // Content-Length) or streams the body through ExchangeReader. A failure is always read whole
    // so that its code can be reported.
    if (success && keepOpen != nullptr) {
        *keepOpen = std::move(exchange);
        return answer;
    }
    // The body, read whole up to its bound: what a listing holds, or why a request failed.
    std::string text;
    // With buffer_body the parser writes into `piece` and leaves in body().size the room still
    // unused, so the bytes read are piece.size() minus what is left. need_buffer only means that
    // the piece is full.
    std::array<char, 16 * 1024> piece{};
    while (!request.head && !parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        error = exchange->step([&](auto handler) {
            beastHttp::async_read(exchange->stream, exchange->buffer, parser, std::move(handler));
        });
        if (error == beastHttp::error::need_buffer)
            error = {};
        if (error) {
            answer.error = "the store's answer broke off: " + error.message();
            return answer;
        }
        const std::size_t count = piece.size() - parser.get().body().size;
        // Checked before appending, so `text` never grows past answerBodyLimit.
        if (text.size() + count > answerBodyLimit) {
            answer.error = "the store's answer is too long";
            return answer;
        }
        text.append(piece.data(), count);
    }
    // An error may also come in the body of a 200 answer (completing a multipart upload).
    const bool errorBody = text.find("<Error>") != std::string::npos;
    if (!success || errorBody) {
        // The message is the answer's Code alone when there is one: a 404 carrying NoSuchKey gives
        // "NoSuchKey". Otherwise it is the status.
        const auto code = xmlValue(text, "Code");
        answer.error = code && !code->empty()
                           ? quoted(*code)
                           : "the store answered " + std::to_string(answer.status);
        return answer;
    }
    if (body != nullptr)
        *body = std::move(text);
    return answer;
}

// Streams the body of an exchange kept open by send. `remaining` starts at the answer's
// Content-Length and counts down, so no read goes past the bytes promised. After any failure,
// every later read fails too.
class S3Client::ExchangeReader final : public S3Client::Reader {
public:
    ExchangeReader(std::unique_ptr<Exchange> exchange, std::uint64_t length)
        : exchange(std::move(exchange)), remaining(length) {}

    std::optional<std::size_t> read(std::span<char> buffer) override {
        if (failed)
            return std::nullopt;
        // An empty object is read without an exchange.
        if (remaining == 0 || buffer.empty())
            return 0;
        // Only an empty object is given a reader with no exchange, so bytes asked of one without
        // an exchange cannot be had.
        if (!exchange) {
            failed = true;
            return std::nullopt;
        }
        auto& parser = exchange->parser;
        if (parser.is_done()) {
            // The store promised more bytes than it sent.
            failed = true;
            return std::nullopt;
        }
        // A 64 KiB buffer with 10 bytes remaining asks for 10.
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
        parser.get().body().data = buffer.data();
        parser.get().body().size = wanted;
        auto error = exchange->step([&](auto handler) {
            beastHttp::async_read_some(exchange->stream, exchange->buffer, parser,
                                       std::move(handler));
        });
        if (error == beastHttp::error::need_buffer)
            error = {};
        // body().size holds the room the parser did not fill. A read that gives no bytes while the
        // parser is done means the body ended early.
        const std::size_t count = wanted - parser.get().body().size;
        if (error || (count == 0 && parser.is_done())) {
            failed = true;
            return std::nullopt;
        }
        remaining -= count;
        return count;
    }

private:
    std::unique_ptr<Exchange> exchange;
    std::uint64_t remaining;
    bool failed = false;
};

S3Answer S3Client::createBucket(std::string_view bucket) const {
    Request request{"PUT", "/" + S3Signer::uriEncode(bucket, false)};
    return send(request, nullptr);
}

S3Answer S3Client::deleteBucket(std::string_view bucket) const {
    Request request{"DELETE", "/" + S3Signer::uriEncode(bucket, false)};
    return send(request, nullptr);
}

S3Answer S3Client::putObject(std::string_view bucket, std::string_view key,
                             std::string_view bytes) const {
    Request request{"PUT", objectPath(bucket, key)};
    request.body = bytes;
    return send(request, nullptr);
}

S3Answer S3Client::headObject(std::string_view bucket, std::string_view key,
                              std::uint64_t& size) const {
    // The exchange is kept so that Content-Length can be read from the header. For HEAD that is
    // the object's size, not a body.
    Request request{"HEAD", objectPath(bucket, key)};
    request.head = true;
    std::unique_ptr<Exchange> exchange;
    S3Answer answer = send(request, nullptr, &exchange);
    if (!answer.ok())
        return answer;
    const auto length = exchange->parser.content_length();
    if (!length) {
        answer.error = "the store gave no length for the object";
        return answer;
    }
    size = *length;
    return answer;
}

S3Answer S3Client::openObject(std::string_view bucket, std::string_view key, std::uint64_t offset,
                              std::optional<std::uint64_t> length,
                              std::unique_ptr<Reader>& reader) const {
    Request request{"GET", objectPath(bucket, key)};
    if (length && *length == 0) {
        // No range names no bytes; the object's existence is all there is to check.
        std::uint64_t size = 0;
        S3Answer answer = headObject(bucket, key, size);
        // An offset equal to the size is taken: no bytes are read at the object's very end.
        if (answer.ok() && offset > size)
            answer.error = "the range lies past the object's end";
        if (answer.ok())
            reader = std::make_unique<ExchangeReader>(nullptr, 0);
        return answer;
    }
    // The whole object goes without a Range: an empty one has no byte 0 to start a range at.
    if (offset != 0 || length) {
        // Range ends are inclusive: offset 100 with length 50 gives "bytes=100-149", and with no
        // length "bytes=100-" runs to the end. A length of 0 was handled above, so offset + length
        // - 1 never falls below the offset.
        std::string range = "bytes=" + std::to_string(offset) + "-";
        if (length)
            range += std::to_string(offset + *length - 1);
        request.headers.push_back({"Range", range});
    }
    std::unique_ptr<Exchange> exchange;
    S3Answer answer = send(request, nullptr, &exchange);
    if (!answer.ok())
        return answer;
    const auto contentLength = exchange->parser.content_length();
    // A 200 answer is the whole object, which is the range asked for only from its start.
    const bool partial = answer.status == 206;
    // Asking for offset 0 with no length, a 200 answer is accepted. Asking for offset 10, a store
    // that ignores the Range and answers 200 is refused. When a length was asked for, the bytes
    // promised must be exactly that many.
    if (!contentLength || (!partial && (answer.status != 200 || offset != 0)) ||
        (length && *contentLength != *length)) {
        answer.error = "the store did not answer with the bytes asked for";
        return answer;
    }
    reader = std::make_unique<ExchangeReader>(std::move(exchange), *contentLength);
    return answer;
}

S3Answer S3Client::deleteObject(std::string_view bucket, std::string_view key) const {
    Request request{"DELETE", objectPath(bucket, key)};
    return send(request, nullptr);
}

S3Answer S3Client::createMultipartUpload(std::string_view bucket, std::string_view key,
                                         std::string& uploadId) const {
    // The answer body is read whole for its UploadId. An id over 1024 bytes is refused like a
    // missing one.
    Request request{"POST", objectPath(bucket, key), "uploads="};
    std::string body;
    S3Answer answer = send(request, &body);
    if (!answer.ok())
        return answer;
    const auto id = xmlValue(body, "UploadId");
    if (!id || id->empty() || id->size() > 1024) {
        answer.error = "the store's answer holds no upload id";
        return answer;
    }
    uploadId = *id;
    return answer;
}

S3Answer S3Client::uploadPart(std::string_view bucket, std::string_view key,
                              std::string_view uploadId, int partNumber, std::string_view bytes,
                              std::string& etag) const {
    // The ETag is taken from the answer header as it stands, quotes included, and is refused when
    // empty or over 256 bytes.
    Request request{"PUT", objectPath(bucket, key),
                    queryPair("partNumber", std::to_string(partNumber)) + "&" +
                        queryPair("uploadId", uploadId)};
    request.body = bytes;
    std::unique_ptr<Exchange> exchange;
    S3Answer answer = send(request, nullptr, &exchange);
    if (!answer.ok())
        return answer;
    const auto field = exchange->parser.get().find("ETag");
    if (field == exchange->parser.get().end() || field->value().empty() ||
        field->value().size() > 256) {
        answer.error = "the store's answer holds no ETag for the part";
        return answer;
    }
    etag = std::string(field->value());
    return answer;
}

S3Answer S3Client::completeMultipartUpload(std::string_view bucket, std::string_view key,
                                           std::string_view uploadId,
                                           const std::vector<std::string>& etags) const {
    // Part numbers follow the order of `etags` from 1: etags[0] is part 1. So the caller must give
    // every part's ETag, in order.
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t index = 0; index < etags.size(); ++index) {
        body += "<Part><PartNumber>" + std::to_string(index + 1) + "</PartNumber><ETag>" +
                xmlEscaped(etags[index]) + "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    Request request{"POST", objectPath(bucket, key), queryPair("uploadId", uploadId)};
    request.body = body;
    request.headers.push_back({"Content-Type", "application/xml"});
    // The answer's ETag is not read: some stores leave it empty.
    std::string answerBody;
    return send(request, &answerBody);
}

S3Answer S3Client::abortMultipartUpload(std::string_view bucket, std::string_view key,
                                        std::string_view uploadId) const {
    Request request{"DELETE", objectPath(bucket, key), queryPair("uploadId", uploadId)};
    return send(request, nullptr);
}

S3Answer S3Client::listObjects(std::string_view bucket, std::string_view prefix,
                               std::string_view token, ObjectPage& page, int maxKeys) const {
    // list-type=2 asks for the second version of the listing. max-keys bounds the page (the byte
    // store's open asks for just 1). The continuation token is sent only after the first page.
    std::string query = queryPair("list-type", "2") + "&" +
                        queryPair("max-keys", std::to_string(maxKeys)) + "&" +
                        queryPair("prefix", prefix);
    if (!token.empty())
        query += "&" + queryPair("continuation-token", token);
    Request request{"GET", "/" + S3Signer::uriEncode(bucket, false), query};
    std::string body;
    S3Answer answer = send(request, &body);
    if (!answer.ok())
        return answer;
    // The page is cleared only once the request succeeded. A listing that later turns out
    // unreadable leaves it partly filled, so it is of use only when the answer is ok.
    page = {};
    for (const auto contents : xmlElements(body, "Contents")) {
        Object object;
        const auto key = xmlValue(contents, "Key");
        const auto size = xmlValue(contents, "Size");
        const auto modified = xmlValue(contents, "LastModified");
        const auto parsedSize = size ? number(*size) : std::nullopt;
        // An object whose age cannot be told must not look as old as the epoch to the sweep.
        if (!key || !parsedSize || !modified || isoTime(*modified) <= 0) {
            answer.error = "the store's listing cannot be read";
            return answer;
        }
        page.objects.push_back({*key, *parsedSize, isoTime(*modified)});
    }
    // A missing IsTruncated counts as the last page. A page that says it goes on must give a token
    // unlike the one just used, or a caller following tokens would loop forever.
    if (xmlValue(body, "IsTruncated").value_or("false") == "true") {
        page.nextToken = xmlValue(body, "NextContinuationToken").value_or("");
        if (page.nextToken.empty() || page.nextToken == token) {
            answer.error = "the store's listing goes on without a new place to go on from";
            return answer;
        }
    }
    return answer;
}

S3Answer S3Client::listMultipartUploads(std::string_view bucket, std::string_view keyMarker,
                                        std::string_view uploadIdMarker, UploadPage& page) const {
    // Pages of unfinished uploads go on from a key marker and an upload id marker together. The
    // first page sends neither.
    std::string query = "uploads=";
    if (!keyMarker.empty())
        query += "&" + queryPair("key-marker", keyMarker);
    if (!uploadIdMarker.empty())
        query += "&" + queryPair("upload-id-marker", uploadIdMarker);
    Request request{"GET", "/" + S3Signer::uriEncode(bucket, false), query};
    std::string body;
    S3Answer answer = send(request, &body);
    if (!answer.ok())
        return answer;
    page = {};
    for (const auto upload : xmlElements(body, "Upload")) {
        const auto key = xmlValue(upload, "Key");
        const auto id = xmlValue(upload, "UploadId");
        const auto initiated = xmlValue(upload, "Initiated");
        // One entry without a key, an id or a readable start time makes the whole page unreadable,
        // for the same reason as for objects: an upload of unknown age must not look old.
        if (!key || !id || !initiated || isoTime(*initiated) <= 0) {
            answer.error = "the store's listing of uploads cannot be read";
            return answer;
        }
        page.uploads.push_back({*key, *id, isoTime(*initiated)});
    }
    if (xmlValue(body, "IsTruncated").value_or("false") == "true") {
        page.nextKeyMarker = xmlValue(body, "NextKeyMarker").value_or("");
        page.nextUploadIdMarker = xmlValue(body, "NextUploadIdMarker").value_or("");
        // Going on needs a key marker, and the two markers must not both repeat the ones just
        // sent. Otherwise the same page would come back again and again.
        if (page.nextKeyMarker.empty() ||
            (page.nextKeyMarker == keyMarker && page.nextUploadIdMarker == uploadIdMarker)) {
            answer.error = "the store's listing goes on without a new place to go on from";
            return answer;
        }
    }
    return answer;
}
