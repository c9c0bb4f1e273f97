#include "ConnectionSession.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Status = RequestReader::Status;

namespace {

constexpr std::string_view serverName = "lumivista-server";

std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[64];
    const std::size_t length =
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

// "//upload" from an address that ends in "/" is the same exchange as "/upload".
std::string collapsedPath(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    std::string collapsed;
    collapsed.reserve(path.size());
    for (const char character : path) {
        if (character != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed.push_back(character);
    }
    return collapsed;
}

} // namespace

ConnectionSession::ConnectionSession(std::shared_ptr<Listener::State> owner, Tcp::socket socket,
                                     std::string address, bool proxied)
    : owner(std::move(owner)), stream(std::move(socket), this->owner->tls.get()),
      peer(std::move(address)), proxied(proxied), client(peer),
      counted(proxied ? std::string() : peer),
      reader({this->owner->settings.headerLimit, this->owner->settings.chunkLineLimit}) {}

ConnectionSession::~ConnectionSession() {
    owner->sessionEnded(this, counted);
}

void ConnectionSession::stopIfIdle() {
    if (!inRequest)
        close();
}

void ConnectionSession::dropNow() {
    dropped = true;
    entry.note = "dropped at shutdown";
    close();
}

void ConnectionSession::close() {
    beast::error_code ignored;
    stream.tcp().socket().shutdown(Tcp::socket::shutdown_both, ignored);
    stream.tcp().socket().close(ignored);
}

void ConnectionSession::begin() {
    if (!stream.isSecure()) {
        readHead();
        return;
    }
    // A client that opens a connection and then sends its hello slowly, or part of it, or
    // nothing, is cut off at the same time as one that sends its request head so.
    stream.tcp().expires_at(connected + settings().headerTimeout);
    stream.async_handshake([self = shared_from_this()](beast::error_code error) {
        if (error) {
            self->handshakeFailed(error);
            return;
        }
        self->readHead();
    });
}

void ConnectionSession::handshakeFailed(beast::error_code error) {
    // A client that goes away before its hello is no error, as a silent plain connection is
    // none; the rest is logged, so that a client refused for its protocol version shows.
    if (error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::ssl::error::stream_truncated || error == asio::error::operation_aborted) {
        close();
        return;
    }
    entry = RequestLogEntry{};
    entry.peer = peer;
    started = connected;
    if (error == beast::error::timeout) {
        entry.note = "cut off: the TLS handshake came too slowly";
    } else {
        // OpenSSL's reason, such as "unsupported protocol" for a client of TLS 1.0.
        entry.note = "the TLS handshake failed: " + error.message();
    }
    log();
    close();
}

void ConnectionSession::readHead() {
    inRequest = false;
    if (owner->isStopping()) {
        close();
        return;
    }
    // Between requests, a proxy's connection is no client's.
    if (proxied) {
        owner->countFor(counted, {});
        client = peer;
    }
    entry = RequestLogEntry{};
    entry.peer = peer;
    reader.next();
    // One deadline for the whole head, from the connection's start (its handshake included)
    // or from the previous answer.
    if (std::exchange(firstRequest, false))
        stream.tcp().expires_at(connected + settings().headerTimeout);
    else
        stream.tcp().expires_after(settings().headerTimeout);
    continueHead();
}

void ConnectionSession::continueHead() {
    switch (reader.readHead()) {
    case Status::NeedMore:
        break;
    case Status::Done:
        onHead();
        return;
    case Status::TooLarge:
        refuseHead(http::status::request_header_fields_too_large);
        return;
    case Status::Piece:
    case Status::Bad:
        refuseHead(http::status::bad_request);
        return;
    }
    stream.async_read_some(reader.buffer().prepare(reader.readSize()),
                           [self = shared_from_this()](beast::error_code error, std::size_t count) {
                               self->reader.buffer().commit(count);
                               if (error) {
                                   self->headBrokeOff(error);
                                   return;
                               }
                               self->continueHead();
                           });
}

void ConnectionSession::headBrokeOff(beast::error_code error) {
    // A connection that closes, or stays silent, before sending a request is no error.
    if (!reader.started() &&
        (error == asio::error::eof || error == beast::error::timeout ||
         error == asio::error::operation_aborted || error == asio::error::connection_reset ||
         error == asio::ssl::error::stream_truncated)) {
        close();
        return;
    }
    started = Clock::now();
    inRequest = true;
    entry.note = error == beast::error::timeout ? "cut off: the request head came too slowly"
                                                : "the request head broke off";
    log();
    close();
}

void ConnectionSession::refuseHead(http::status status) {
    started = Clock::now();
    inRequest = true;
    entry.note = reader.error();
    answerPlain(status, "Bad request\r\n", true);
}

void ConnectionSession::onHead() {
    inRequest = true;
    started = Clock::now();
    deadline.emplace(BodyDeadline::Limits{settings().progressTimeout, settings().minimumBodyRate,
                                          settings().bodyRateGrace, settings().formTimeout},
                     started);
    const auto& request = reader.head();
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());
    if (proxied && !countForwardedClient())
        return;

    const std::string path = collapsedPath(request.target());
    route = request.method() == http::verb::post && path == settings().basePath + "/upload"
                ? Route::Exchange
                : Route::Web;
    if (beginTus(path))
        return;
    if (route == Route::Exchange) {
        exchange = std::make_unique<Exchange>(owner->services.credentials, owner->services.records,
                                              owner->services.bytes, owner->services.exchange);
        exchange->fromAddress(client);
        // Until its first part's head names the exchange, the body is held to the form time
        // from the request's head on, as a sign-in is: a part head sent a byte at a time must
        // not buy the rate's grace. Only an upload, with its file, is freed of it then.
        deadline->treatAsForm();
        if (const auto boundary = MultipartParser::boundaryOf(request[http::field::content_type]))
            multipart = std::make_unique<MultipartParser>(*boundary, *exchange);
        if (const auto length = reader.contentLength())
            exchange->expectBody(*length);
    } else {
        entry.exchange = "web";
        webBody.clear();
        // A web body is a form of a few KiB: it has seconds to arrive, whatever its pace.
        deadline->treatAsForm();
        if (const auto length = reader.contentLength();
            length && *length > settings().webBodyLimit) {
            answerPlain(http::status::payload_too_large, "Request body too large\r\n", true);
            return;
        }
    }

    if (beast::iequals(request[http::field::expect], "100-continue")) {
        auto going =
            std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        outgoing = going;
        stream.tcp().expires_after(settings().progressTimeout);
        http::async_write(stream, *going,
                          [self = shared_from_this()](beast::error_code written, std::size_t) {
                              self->outgoing.reset();
                              if (written) {
                                  self->entry.note = "the connection broke off";
                                  self->log();
                                  self->close();
                                  return;
                              }
                              self->readBody();
                          });
        return;
    }
    readBody();
}

bool ConnectionSession::countForwardedClient() {
    std::vector<std::string_view> forwarded;
    for (const auto& field : reader.head()) {
        if (beast::iequals(field.name_string(), "X-Forwarded-For"))
            forwarded.emplace_back(field.value().data(), field.value().size());
    }
    client = owner->proxies.clientOf(peer, forwarded);
    entry.peer = client;
    if (owner->countFor(counted, client))
        return true;
    // Refused before its body: the connection closes after the answer, as after any request
    // whose body is not read.
    entry.note = "too many connections from one address";
    answerPlain(http::status::too_many_requests, "Too many connections from one address\r\n", true,
                retryAfter(PassingTrouble::TooManyConnections));
    return false;
}

void ConnectionSession::readBody() {
    // What has already arrived (with the head, or in the last read) is parsed first.
    if (!parseBody())
        return;
    if (reader.done()) {
        bodyDone();
        return;
    }
    // Piece by piece, not until the buffer is full: the parser should see what has arrived. A
    // read takes all that has arrived up to the piece's size, and a 64 MiB upload costs a few
    // thousand reads and file writes rather than over ten thousand of each.
    stream.tcp().expires_at(deadline->next(Clock::now(), entry.bytes));
    stream.async_read_some(reader.buffer().prepare(reader.readSize()),
                           [self = shared_from_this()](beast::error_code error, std::size_t count) {
                               self->reader.buffer().commit(count);
                               if (error) {
                                   self->bodyBrokeOff(error);
                                   return;
                               }
                               self->readBody();
                           });
}

bool ConnectionSession::parseBody() {
    for (;;) {
        std::string_view data;
        // A piece of a resumable upload is read straight into the blocks it is written from.
        std::span<char> target = piece;
        if (route == Route::Tus && tus) {
            if (const std::span<char> room = tus->room(); !room.empty())
                target = room;
        }
        const Status status = reader.readBody(target, data);
        entry.bytes += data.size();
        if (route == Route::Tus) {
            if (!data.empty() && !tus->onData(data) && status != Status::Done) {
                answerBeforeTheEnd();
                return false;
            }
        } else if (route == Route::Exchange) {
            if (multipart && !data.empty())
                multipart->feed(data);
            if (exchange->kind() == Exchange::Kind::Upload)
                deadline->treatAsFile();
            if (exchange->fileRefused() && status != Status::Done) {
                answerBeforeTheEnd();
                return false;
            }
        } else if (webBody.size() + data.size() > settings().webBodyLimit) {
            answerPlain(http::status::payload_too_large, "Request body too large\r\n", true);
            return false;
        } else {
            webBody.append(data);
        }
        switch (status) {
        case Status::Piece:
            continue;
        case Status::NeedMore:
        case Status::Done:
            return true;
        case Status::TooLarge:
        case Status::Bad:
            break;
        }
        entry.note = reader.error();
        if (exchange) {
            entry.exchange = Exchange::nameOf(exchange->kind());
            entry.file = exchange->file();
        }
        exchange.reset();
        multipart.reset();
        tus.reset();
        answerPlain(http::status::bad_request, "Bad request\r\n", true);
        return false;
    }
}

void ConnectionSession::bodyBrokeOff(beast::error_code error) {
    // The client's framing broke, it was too slow, or it went away: no answer can reach it.
    // Dropping the exchange removes whatever part of a file had arrived.
    if (dropped) {
        // The read ends however the closed socket makes it end: aborted, or at its end.
        entry.note = "dropped at shutdown";
    } else if (error == beast::error::timeout) {
        const auto kind = deadline->kind();
        entry.note = kind == BodyDeadline::Kind::Form   ? "cut off: the form took too long"
                     : kind == BodyDeadline::Kind::Rate ? "cut off: the body came too slowly"
                                                        : "cut off: the body stalled";
    } else {
        entry.note =
            error == asio::error::operation_aborted ? "dropped at shutdown" : "the body broke off";
    }
    if (tus) {
        entry.account = tus->account();
        entry.file = tus->file();
        // Dropped, the request keeps what arrived of a piece without a checksum.
        tus.reset();
    }
    if (entry.exchange.empty() && exchange)
        entry.exchange = Exchange::nameOf(exchange->kind());
    if (exchange) {
        entry.account = exchange->account();
        entry.file = exchange->file();
    }
    exchange.reset();
    multipart.reset();
    log();
    close();
}

void ConnectionSession::bodyDone() {
    auto self = shared_from_this();
    // Hashing a password or moving a file into place takes long enough to hold up other
    // connections: it runs on the worker pool. The work guard keeps the connection threads
    // running until the answer is back on the strand.
    auto work = asio::make_work_guard(owner->io);
    if (route == Route::Tus) {
        asio::post(owner->workers, [self, work = std::move(work)] {
            TusAnswer answer = self->tus->complete(true);
            asio::post(self->executor(),
                       [self, answer = std::move(answer)] { self->answerTus(answer); });
        });
        return;
    }
    if (route == Route::Exchange) {
        const bool whole = multipart && multipart->finish();
        if (multipart && multipart->failed())
            entry.note = multipart->error();
        else if (!multipart)
            entry.note = "not a multipart/form-data body";
        asio::post(owner->workers, [self, whole, work = std::move(work)] {
            ExchangeAnswer answer = self->exchange->complete(whole);
            asio::post(self->executor(),
                       [self, answer = std::move(answer)] { self->answerExchange(answer); });
        });
        return;
    }
    if (!owner->services.web) {
        answerPlain(http::status::not_found, "Not found\r\n", false);
        return;
    }
    WebRequest request;
    const auto& head = reader.head();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.cookie = std::string(head[http::field::cookie]);
    request.range = std::string(head[http::field::range]);
    request.contentType = std::string(head[http::field::content_type]);
    request.body = std::move(webBody);
    request.peer = client;
    request.secure = stream.isSecure();
    // A form (the sign-in) may check a password; everything else only reads.
    auto& pool = head.method() == http::verb::post ? owner->workers : owner->pages;
    asio::post(pool, [self, request = std::move(request), work = std::move(work)] {
        WebResponse response = self->owner->services.web->handle(request);
        asio::post(self->executor(), [self, response = std::move(response)]() mutable {
            self->answerWeb(std::move(response));
        });
    });
}

void ConnectionSession::answerBeforeTheEnd() {
    // The file is refused whatever follows: the answer goes out now, and the rest of the body
    // is read only a little way and dropped, not to its end.
    entry.note = "answered before the body's end";
    auto self = shared_from_this();
    auto work = asio::make_work_guard(owner->io);
    asio::post(owner->workers, [self, work = std::move(work)] {
        if (self->route == Route::Tus) {
            TusAnswer answer = self->tus->complete(true);
            asio::post(self->executor(),
                       [self, answer = std::move(answer)] { self->answerTus(answer); });
            return;
        }
        ExchangeAnswer answer = self->exchange->complete(true);
        asio::post(self->executor(),
                   [self, answer = std::move(answer)] { self->answerExchange(answer); });
    });
}

bool ConnectionSession::beginTus(const std::string& path) {
    const std::string collection = settings().basePath + "/files";
    if (!owner->services.partial || !path.starts_with(collection) ||
        (path.size() > collection.size() && path[collection.size()] != '/'))
        return false;
    route = Route::Tus;
    entry.exchange = "tus";
    const auto& request = reader.head();
    TusHead head;
    head.method = std::string(request.method_string());
    head.collection = collection;
    head.rest = path.substr(collection.size());
    head.header = [&request](std::string_view name) {
        const auto found = request.find(beast::string_view(name.data(), name.size()));
        return found == request.end() ? std::string() : std::string(found->value());
    };
    head.contentLength = reader.contentLength();
    // Only a piece of an upload is more than a few bytes; any other body is refused unread.
    if (request.method() != http::verb::patch)
        deadline->treatAsForm();
    tus = std::make_unique<TusRequest>(owner->services.credentials, owner->services.records,
                                       owner->services.bytes, *owner->services.partial,
                                       owner->services.exchange);
    // The account is checked here, before any byte of the body is kept.
    if (auto early = tus->begin(head)) {
        answerTus(*early);
        return true;
    }
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        auto going =
            std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        outgoing = going;
        stream.tcp().expires_after(settings().progressTimeout);
        http::async_write(stream, *going,
                          [self = shared_from_this()](beast::error_code written, std::size_t) {
                              self->outgoing.reset();
                              if (written) {
                                  self->entry.note = "the connection broke off";
                                  self->tus.reset();
                                  self->log();
                                  self->close();
                                  return;
                              }
                              self->readBody();
                          });
        return true;
    }
    readBody();
    return true;
}

void ConnectionSession::answerTus(const TusAnswer& answer) {
    entry.account = tus->account();
    entry.file = tus->file();
    if (tus->kept() != Exchange::Kept::Nothing)
        entry.stored = tus->kept() == Exchange::Kept::New ? "new" : "same";
    tus.reset();
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), 11);
    if (answer.status == 460)
        response->reason("Checksum Mismatch");
    for (const auto& [name, value] : answer.headers)
        response->set(name, value);
    response->set(http::field::server, serverName);
    response->set(http::field::date, httpDate());
    response->keep_alive(mayKeepAlive());
    response->body() = answer.body;
    response->prepare_payload();
    send(std::move(response));
}

bool ConnectionSession::mayKeepAlive() {
    // A request whose body was not read to its end leaves the connection at an unknown place.
    return reader.headDone() && reader.done() && reader.keepAlive() && !owner->isStopping();
}

void ConnectionSession::answerExchange(const ExchangeAnswer& answer) {
    entry.exchange = Exchange::nameOf(exchange->kind());
    entry.account = exchange->account();
    entry.statusCode = answer.statusCode;
    entry.file = exchange->file();
    if (exchange->kept() != Exchange::Kept::Nothing)
        entry.stored = exchange->kept() == Exchange::Kept::New ? "new" : "same";
    exchange.reset();
    multipart.reset();
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.httpStatus), 11);
    response->set(http::field::server, serverName);
    response->set(http::field::date, httpDate());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->keep_alive(mayKeepAlive());
    response->body() = answer.body();
    response->prepare_payload();
    send(std::move(response));
}
void ConnectionSession::answerWeb(WebResponse response) {
    entry.account = response.account;
    const bool head = reader.head().method() == http::verb::head;
    const bool keepAlive = mayKeepAlive();
    if (!response.reader) {
        auto message = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), 11);
        // Inserted, not set: a header may come more than once (two Set-Cookie lines).
        for (const auto& [name, value] : response.headers)
            message->insert(name, value);
        message->set(http::field::server, serverName);
        message->set(http::field::date, httpDate());
        message->keep_alive(keepAlive);
        message->body() = head ? std::string() : std::move(response.body);
        message->prepare_payload();
        if (head)
            message->content_length(response.body.size());
        send(std::move(message));
        return;
    }

    fileAnswer.emplace();
    if (!fileAnswer->open(response, head, keepAlive, [](FileAnswer::Message& message) {
            message.set(http::field::server, serverName);
            message.set(http::field::date, httpDate());
        })) {
        fileAnswer.reset();
        answerPlain(http::status::internal_server_error, "The file cannot be read\r\n", false);
        return;
    }
    entry.httpStatus = response.status;
    stream.tcp().expires_after(settings().progressTimeout);
    http::async_write_header(stream, fileAnswer->serializer(),
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                                 if (error) {
                                     self->entry.note = "the connection broke off";
                                     self->fileAnswer.reset();
                                     self->finished(false);
                                     return;
                                 }
                                 self->sendFilePiece();
                             });
}

void ConnectionSession::sendFilePiece() {
    if (fileAnswer->done()) {
        // HEAD, an empty file or range, or the last piece sent: nothing more to write.
        const bool keepAlive = fileAnswer->keepAlive();
        fileAnswer.reset();
        finished(keepAlive, true);
        return;
    }
    if (fileAnswer->mayWait()) {
        // A piece of a photo kept elsewhere may take a while to arrive: it is read on the
        // pages' pool, as the page itself was made, so that the connection threads go on
        // serving others meanwhile. Nothing else touches the answer until the piece is back.
        auto self = shared_from_this();
        auto work = asio::make_work_guard(owner->io);
        asio::post(owner->pages, [self, work = std::move(work)] {
            const bool read = self->fileAnswer->nextPiece(self->piece);
            asio::post(self->executor(), [self, read] { self->writeFilePiece(read); });
        });
        return;
    }
    writeFilePiece(fileAnswer->nextPiece(piece));
}

void ConnectionSession::writeFilePiece(bool read) {
    if (!read) {
        entry.note = "the file could not be read";
        fileAnswer.reset();
        finished(false);
        return;
    }
    stream.tcp().expires_after(settings().progressTimeout);
    http::async_write(stream, fileAnswer->serializer(),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (error == http::error::need_buffer)
                              error = {};
                          if (error) {
                              self->entry.note = "the connection broke off";
                              self->fileAnswer.reset();
                              self->finished(false);
                              return;
                          }
                          self->sendFilePiece();
                      });
}

void ConnectionSession::answerPlain(http::status status, std::string text, bool closeAfter,
                                    std::optional<std::chrono::seconds> retryWait) {
    auto message = std::make_shared<http::response<http::string_body>>(status, 11);
    message->set(http::field::server, serverName);
    message->set(http::field::date, httpDate());
    message->set(http::field::content_type, "text/plain; charset=utf-8");
    if (retryWait)
        message->set(http::field::retry_after, std::to_string(retryWait->count()));
    const bool keepAlive = !closeAfter && mayKeepAlive();
    message->keep_alive(keepAlive);
    message->body() = std::move(text);
    message->prepare_payload();
    send(std::move(message));
}

template <class Message> void ConnectionSession::send(std::shared_ptr<Message> message) {
    entry.httpStatus = message->result_int();
    const bool keepAlive = message->keep_alive();
    outgoing = message;
    stream.tcp().expires_after(settings().progressTimeout);
    http::async_write(stream, *message,
                      [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
                          self->outgoing.reset();
                          if (error)
                              self->entry.note = "the answer could not be sent";
                          self->finished(keepAlive && !error, !error);
                      });
}

void ConnectionSession::finished(bool keepAlive, bool answered) {
    log();
    if (keepAlive) {
        readHead();
        return;
    }
    if (answered && !reader.done())
        discardRest();
    else if (answered)
        closeAfterAnswer();
    else
        close();
}

void ConnectionSession::closeAfterAnswer() {
    if (!stream.isSecure()) {
        close();
        return;
    }
    // The close_notify tells the client that the answer ended here and was not cut off. Its
    // own close_notify, or its close, is waited for only briefly.
    inRequest = false;
    stream.tcp().expires_after(std::min(settings().discardTimeout, settings().progressTimeout));
    stream.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
}

void ConnectionSession::discardRest() {
    // The client may still be sending what was refused. Closing now, with its bytes unread,
    // would reset the connection and could take the answer with it before the client read
    // it; reading all of it would let a client hold the connection as long as it likes. So
    // the rest is read and dropped for a while, up to a bound, after the answer has ended.
    inRequest = false;
    discarded = 0;
    beast::error_code ignored;
    stream.tcp().socket().shutdown(Tcp::socket::shutdown_send, ignored);
    reader.buffer().clear();
    stream.tcp().expires_after(settings().discardTimeout);
    discardSome();
}

void ConnectionSession::discardSome() {
    if (discarded >= settings().discardLimit || owner->isStopping()) {
        close();
        return;
    }
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(piece.size(), settings().discardLimit - discarded));
    // Straight from TCP: what is dropped need not be decrypted.
    stream.tcp().async_read_some(
        asio::buffer(piece.data(), wanted),
        [self = shared_from_this()](beast::error_code error, std::size_t count) {
            self->discarded += count;
            if (error) {
                self->close();
                return;
            }
            self->discardSome();
        });
}

void ConnectionSession::log() {
    if (!owner->services.log)
        return;
    entry.milliseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    owner->services.log(formatLogLine(entry));
}
