/*
 * Accepts TCP connections and serves HTTP/1.1 on them with Beast. One Session per connection reads
 * each request, then routes a POST to basePath + "/upload" to an Exchange fed by a multipart
 * parser, and everything else to the web service. Completing a request runs on a thread pool, and
 * the answer comes back on the connection's strand as a string body or a file range sent piece by
 * piece. The Listener, every session and every pending handler hold the shared State, whose mutex
 * guards the connection count, the pause and stop flags and the session map. start binds and runs
 * the io threads; stop begins a drain on the accept strand; wait joins the threads, then the
 * pools.
 */
#include "Listener.h"

#include "MultipartParser.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

constexpr std::string_view serverName = "lumivista-server";

// Builds the Date header value from the current UTC time. gmtime_r is used because many io threads
// call this at once.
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
    // The query is dropped, then each run of slashes becomes one. For example,
    // "/a//b///upload?k=v" becomes "/a/b/upload".
    const std::string_view path = target.substr(0, target.find('?'));
    std::string collapsed;
    collapsed.reserve(path.size());
    for (const char character : path) {
        if (character != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed.push_back(character);
    }
    return collapsed;
}

// Owns one POSIX descriptor and closes it on reset or destruction; -1 means none. It cannot be
// copied, so only one owner can close a descriptor.
class FileDescriptor final {
public:
    explicit FileDescriptor(int descriptor = -1) : descriptor(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // The current descriptor is closed before the next one is taken. Calling it with no argument
    // just releases the descriptor.
    void reset(int next = -1) {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = next;
    }
    int get() const { return descriptor; }

private:
    int descriptor;
};

} // namespace

namespace listener {
class Session;
}
using listener::Session;

struct Listener::State : std::enable_shared_from_this<State> {
    // The io context's concurrency hint and both pool sizes are at least 1. The page pool gets
    // half the workers, rounded down: 5 workers give 2 page threads, and 1 worker gives 1.
    State(ListenerSettings settings, ListenerServices services)
        : settings(std::move(settings)), services(std::move(services)),
          io(static_cast<int>(std::max(1u, this->settings.threads))),
          acceptStrand(asio::make_strand(io)), acceptor(acceptStrand), retryTimer(acceptStrand),
          drainTimer(acceptStrand), workers(std::max(1u, this->settings.workers)),
          pages(std::max(1u, this->settings.workers / 2)) {}

    void accept();
    void onAccept(beast::error_code error, Tcp::socket socket);
    void sessionEnded(Session* session);
    void beginStop();
    // Sessions on other threads ask this, so the flag is read under the mutex.
    bool isStopping() {
        std::lock_guard guard(mutex);
        return stopping;
    }

    ListenerSettings settings;
    ListenerServices services;
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> acceptStrand;
    Tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    asio::steady_timer drainTimer;
    asio::thread_pool workers;
    // The web requests that read (pages, photos), apart from the workers: those may all be
    // waiting for a password hash, and a page must not wait behind them.
    asio::thread_pool pages;
    std::vector<std::thread> threads;
    std::uint16_t boundPort = 0;

    std::mutex mutex;
    // The number of registered sessions, compared against maximumConnections by accept.
    std::size_t active = 0;
    // Set when accept stops at the cap; sessionEnded clears it and accepts again.
    bool acceptPaused = false;
    bool stopping = false;
    // Weak pointers, so the map never keeps a session alive. The key is the raw pointer, so a
    // session's destructor can remove its own entry.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

namespace listener {

// One connection: requests one after another (keep-alive), each read, answered and logged.
// Every step runs on the connection's strand; the slow work of an exchange runs on the
// listener's worker pool and comes back to the strand with its answer.
class Session final : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Listener::State> owner, Tcp::socket socket)
        : owner(std::move(owner)), stream(std::move(socket)) {
        // The peer is read once. If the socket can no longer report its remote end, "?" is logged
        // instead.
        beast::error_code ignored;
        const auto remote = stream.socket().remote_endpoint(ignored);
        peer = ignored ? std::string("?") : remote.address().to_string();
    }
    // Runs when the last pending handler lets go of the session. The owner then uncounts it and
    // may resume accepting or end the drain.
    ~Session() { owner->sessionEnded(this); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void begin() { readHead(); }
    auto executor() { return stream.get_executor(); }

    // At shutdown: a connection waiting for its next request is closed at once.
    void stopIfIdle() {
        // inRequest is false only while waiting for a head. Closing cancels that read, and onHead
        // then closes quietly if nothing had arrived.
        if (!inRequest)
            close();
    }
    // At the end of the drain time: whatever is still going on is dropped.
    void dropNow() {
        // The note is set before closing, so the entry logged by a handler that sees the
        // cancellation carries it, unless that handler writes a note of its own.
        entry.note = "dropped at shutdown";
        close();
    }

private:
    enum class Route { Exchange, Web };

    void readHead();
    void onHead(beast::error_code error);
    void readBody();
    // Hands what the read buffer holds of the body on, piece by piece; false when the request
    // has ended with it (refused or broken off).
    bool parseBody();
    void onBody(beast::error_code error);
    void bodyBrokeOff(beast::error_code error);
    void bodyDone();
    void answerExchange(const ExchangeAnswer& answer);
    void answerWeb(WebResponse response);
    void sendFilePiece();
    void answerPlain(http::status status, std::string text, bool closeAfter);
    template <class Message> void send(std::shared_ptr<Message> message);
    void finished(bool keepAlive);
    void log();
    void close() {
        beast::error_code ignored;
        // Errors are ignored: the socket may already be shut down or closed.
        stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }
    const ListenerSettings& settings() const { return owner->settings; }

    std::shared_ptr<Listener::State> owner;
    beast::tcp_stream stream;
    std::string peer;
    beast::flat_buffer buffer;
    // Emplaced again for each request, since a Beast parser reads one message.
    std::optional<http::request_parser<http::buffer_body>> parser;
    // Receives body bytes during reads and file bytes during sends. A session runs one request at
    // a time, so the two uses never overlap.
    std::array<char, 128 * 1024> piece{};
    bool inRequest = false;
    std::chrono::steady_clock::time_point started;
    RequestLogEntry entry;
    Route route = Route::Web;

    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<MultipartParser> multipart;
    std::string webBody;

    // A file being sent to a web client.
    FileDescriptor file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileRemaining = 0;
    std::optional<http::response<http::buffer_body>> fileResponse;
    std::optional<http::response_serializer<http::buffer_body>> fileSerializer;
    bool keepAliveAfterFile = false;
    // Keeps the message being written alive until its write handler runs. It is a void pointer, so
    // any message type fits.
    std::shared_ptr<void> outgoing;
};

void Session::readHead() {
    inRequest = false;
    // A keep-alive connection gets no further request once shutdown has begun.
    if (owner->isStopping()) {
        close();
        return;
    }
    entry = RequestLogEntry{};
    entry.peer = peer;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(settings().headerLimit));
    // The exchanges enforce their own limits on what they keep; a refused body is still read
    // to its end, so that the client hears the answer.
    parser->body_limit(boost::none);
    // The header timeout covers the whole head, not each read.
    stream.expires_after(settings().headerTimeout);
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onHead(error); });
}

void Session::onHead(beast::error_code error) {
    if (error) {
        // A connection that closes, or stays silent, before sending a request is no error.
        if (buffer.size() == 0 &&
            (error == http::error::end_of_stream || error == beast::error::timeout ||
             error == asio::error::operation_aborted || error == asio::error::connection_reset)) {
            close();
            return;
        }
        // From here a partial request is logged, with its time counted from this moment.
        started = std::chrono::steady_clock::now();
        inRequest = true;
        if (error == beast::error::timeout || error == http::error::end_of_stream ||
            error == asio::error::operation_aborted) {
            entry.note = error == beast::error::timeout
                             ? "cut off: the request head came too slowly"
                             : "the request head broke off";
            log();
            close();
            return;
        }
        // Malformed heads and heads over the limit are answered, with 431 or 400, and the
        // connection is closed.
        entry.note = error.message();
        answerPlain(error == http::error::header_limit
                        ? http::status::request_header_fields_too_large
                        : http::status::bad_request,
                    "Bad request\r\n", true);
        return;
    }
    inRequest = true;
    started = std::chrono::steady_clock::now();
    const auto& request = parser->get();
    entry.method = std::string(request.method_string());
    entry.target = std::string(request.target());

    const std::string path = collapsedPath(request.target());
    // The collapsed path lets "//upload" and "/upload?x=1" match too. With basePath "/api", a POST
    // to "/api//upload" is an exchange, and a GET to it goes to the web.
    route = request.method() == http::verb::post && path == settings().basePath + "/upload"
                ? Route::Exchange
                : Route::Web;
    if (route == Route::Exchange) {
        // A fresh Exchange for each upload. Without a multipart boundary, multipart stays empty:
        // the body is still read but fed nowhere, and bodyDone notes why.
        exchange = std::make_unique<Exchange>(owner->services.credentials, owner->services.records,
                                              owner->services.bytes, owner->services.exchange);
        exchange->fromAddress(peer);
        if (const auto boundary = MultipartParser::boundaryOf(request[http::field::content_type]))
            multipart = std::make_unique<MultipartParser>(*boundary, *exchange);
        // A chunked body has no declared length, so the exchange is not told one.
        if (const auto length = parser->content_length())
            exchange->expectBody(*length);
    } else {
        entry.exchange = "web";
        webBody.clear();
        // A declared length over the limit is refused before any of the body is read.
        if (const auto length = parser->content_length();
            length && *length > settings().webBodyLimit) {
            answerPlain(http::status::payload_too_large, "Request body too large\r\n", true);
            return;
        }
    }

    // The interim 100 Continue is sent only after the checks above, so an oversized web body is
    // refused instead of invited. The field is compared without regard to case.
    if (beast::iequals(request[http::field::expect], "100-continue")) {
        auto going =
            std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        outgoing = going;
        stream.expires_after(settings().progressTimeout);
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

void Session::readBody() {
    // What has already arrived (with the head, or in the last read) is parsed first.
    if (!parseBody())
        return;
    if (parser->is_done()) {
        bodyDone();
        return;
    }
    // Piece by piece, not until the buffer is full: the deadline is one of progress, and the
    // parser should see what has arrived. Beast's own body reads take at most 64 KiB each;
    // read here, a read takes all that has arrived up to the piece's size, and a 64 MiB upload
    // costs a few thousand reads and file writes rather than over ten thousand of each.
    stream.expires_after(settings().progressTimeout);
    // prepare makes room for at most one piece, 128 KiB, and commit adds only the bytes that
    // arrived.
    stream.async_read_some(buffer.prepare(piece.size()),
                           [self = shared_from_this()](beast::error_code error, std::size_t count) {
                               self->buffer.commit(count);
                               self->onBody(error);
                           });
}

bool Session::parseBody() {
    // Each put decodes body bytes into the piece and lowers body.size by as many as it wrote.
    auto& body = parser->get().body();
    // Eager: without it the parser stops after every chunk of a chunked body, and the photo
    // client sends 4,096-byte chunks. Eager, it goes on until the piece is full or the read
    // buffer empty.
    parser->eager(true);
    while (buffer.size() > 0 && !parser->is_done()) {
        body.data = piece.data();
        body.size = piece.size();
        body.more = true;
        beast::error_code error;
        const std::size_t used = parser->put(buffer.data(), error);
        buffer.consume(used);
        // For example, with a 131,072-byte piece and 126,976 left after put, 4,096 bytes were
        // received.
        const std::size_t received = piece.size() - body.size;
        // Counts decoded body bytes, without the chunk framing.
        entry.bytes += received;
        const std::string_view data(piece.data(), received);
        if (route == Route::Exchange) {
            if (multipart && !data.empty())
                multipart->feed(data);
        } else if (webBody.size() + data.size() > settings().webBodyLimit) {
            answerPlain(http::status::payload_too_large, "Request body too large\r\n", true);
            return false;
        } else {
            webBody.append(data);
        }
        // need_more: the rest of a chunk's size line is still to come.
        if (error == http::error::need_more)
            break;
        // need_buffer means only that the piece is full. The loop carries on with the same piece,
        // now emptied again.
        if (error && error != http::error::need_buffer) {
            bodyBrokeOff(error);
            return false;
        }
    }
    return true;
}

void Session::onBody(beast::error_code error) {
    if (error) {
        bodyBrokeOff(error);
        return;
    }
    readBody();
}

void Session::bodyBrokeOff(beast::error_code error) {
    // The client's framing broke, it stalled, or it went away: no answer can reach it.
    // Dropping the exchange removes whatever part of a file had arrived.
    entry.note = error == beast::error::timeout            ? "cut off: the body stalled"
                 : error == asio::error::operation_aborted ? "dropped at shutdown"
                                                           : "the body broke off";
    // The exchange's name and account are read before it is dropped, so the log still shows them.
    if (entry.exchange.empty() && exchange)
        entry.exchange = Exchange::nameOf(exchange->kind());
    if (exchange)
        entry.account = exchange->account();
    exchange.reset();
    multipart.reset();
    log();
    close();
}

void Session::bodyDone() {
    auto self = shared_from_this();
    // Hashing a password or moving a file into place takes long enough to hold up other
    // connections: it runs on the worker pool. The work guard keeps the connection threads
    // running until the answer is back on the strand.
    auto work = asio::make_work_guard(owner->io);
    if (route == Route::Exchange) {
        // finish is called only with a multipart parser. Without one, the exchange is completed as
        // not whole.
        const bool whole = multipart && multipart->finish();
        if (multipart && multipart->failed())
            entry.note = multipart->error();
        else if (!multipart)
            entry.note = "not a multipart/form-data body";
        // self is captured so the session outlives the worker task. The answer is posted back to
        // the strand, where every other step of this session runs.
        asio::post(owner->workers, [self, whole, work = std::move(work)] {
            ExchangeAnswer answer = self->exchange->complete(whole);
            asio::post(self->executor(),
                       [self, answer = std::move(answer)] { self->answerExchange(answer); });
        });
        return;
    }
    if (!owner->services.web) {
        // No web service is set, so every non-upload request gets 404 and the connection stays
        // open.
        answerPlain(http::status::not_found, "Not found\r\n", false);
        return;
    }
    WebRequest request;
    const auto& head = parser->get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.cookie = std::string(head[http::field::cookie]);
    request.range = std::string(head[http::field::range]);
    request.contentType = std::string(head[http::field::content_type]);
    request.body = std::move(webBody);
    request.peer = peer;
    // A form (the sign-in) may check a password; everything else only reads.
    auto& pool = head.method() == http::verb::post ? owner->workers : owner->pages;
    asio::post(pool, [self, request = std::move(request), work = std::move(work)] {
        WebResponse response = self->owner->services.web->handle(request);
        asio::post(self->executor(), [self, response = std::move(response)]() mutable {
            self->answerWeb(std::move(response));
        });
    });
}

void Session::answerExchange(const ExchangeAnswer& answer) {
    // The exchange's name and account are read before it is dropped.
    entry.exchange = Exchange::nameOf(exchange->kind());
    entry.account = exchange->account();
    entry.statusCode = answer.statusCode;
    exchange.reset();
    multipart.reset();
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.httpStatus), 11);
    response->set(http::field::server, serverName);
    response->set(http::field::date, httpDate());
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    // Once shutdown has begun the answer closes the connection, so no further request is read.
    response->keep_alive(parser->get().keep_alive() && !owner->isStopping());
    response->body() = answer.body();
    response->prepare_payload();
    send(std::move(response));
}

void Session::answerWeb(WebResponse response) {
    entry.account = response.account;
    const bool head = parser->get().method() == http::verb::head;
    const bool keepAlive = parser->get().keep_alive() && !owner->isStopping();
    if (!response.file) {
        auto message = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), 11);
        // Inserted, not set: a header may come more than once (two Set-Cookie lines).
        for (const auto& [name, value] : response.headers)
            message->insert(name, value);
        message->set(http::field::server, serverName);
        message->set(http::field::date, httpDate());
        message->keep_alive(keepAlive);
        // prepare_payload would set the length to zero for the empty HEAD body, so the length the
        // GET body would have is set after it.
        message->body() = head ? std::string() : std::move(response.body);
        message->prepare_payload();
        if (head)
            message->content_length(response.body.size());
        send(std::move(message));
        return;
    }

    // The bytes [offset, offset + length) of a file inside the data folder, read piece by
    // piece as the client takes them.
    struct stat status {};
    // O_NOFOLLOW refuses a symlink as the last component. The range is then checked against the
    // file's size without unsigned wrap, as in FileAnswer.
    file.reset(::open(response.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        response.offset > static_cast<std::uint64_t>(status.st_size) ||
        response.length > static_cast<std::uint64_t>(status.st_size) - response.offset) {
        file.reset();
        answerPlain(http::status::internal_server_error, "The file cannot be read\r\n", false);
        return;
    }
    fileOffset = response.offset;
    fileRemaining = response.length;
    keepAliveAfterFile = keepAlive;
    fileResponse.emplace(static_cast<http::status>(response.status), 11);
    for (const auto& [name, value] : response.headers)
        fileResponse->insert(name, value);
    fileResponse->set(http::field::server, serverName);
    fileResponse->set(http::field::date, httpDate());
    fileResponse->keep_alive(keepAlive);
    fileResponse->content_length(response.length);
    // File answers do not go through send, so their status is logged from here.
    entry.httpStatus = response.status;
    if (head) {
        fileResponse->body().data = nullptr;
        fileResponse->body().size = 0;
        fileResponse->body().more = false;
        // With remaining at zero, sendFilePiece ends the answer after the header alone.
        fileRemaining = 0;
    } else {
        fileResponse->body().data = nullptr;
        fileResponse->body().more = true;
    }
    fileSerializer.emplace(*fileResponse);
    stream.expires_after(settings().progressTimeout);
    // Only the header is written here; the body follows piece by piece in sendFilePiece.
    http::async_write_header(stream, *fileSerializer,
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                                 if (error) {
                                     self->entry.note = "the connection broke off";
                                     self->file.reset();
                                     self->finished(false);
                                     return;
                                 }
                                 self->sendFilePiece();
                             });
}

void Session::sendFilePiece() {
    // Covers HEAD, an empty range, and a serializer that needs nothing more.
    if (fileSerializer->is_done() || fileRemaining == 0) {
        // HEAD, an empty file or range, or the last piece sent: nothing more to write.
        file.reset();
        fileSerializer.reset();
        fileResponse.reset();
        finished(keepAliveAfterFile);
        return;
    }
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), fileRemaining));
    ssize_t count = 0;
    do {
        // pread at an explicit offset leaves the descriptor's own position unused, and EINTR is
        // retried.
        count = ::pread(file.get(), piece.data(), wanted, static_cast<off_t>(fileOffset));
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
        // The length is already promised in the header: the connection must end.
        entry.note = "the file could not be read";
        file.reset();
        finished(false);
        return;
    }
    fileOffset += static_cast<std::uint64_t>(count);
    fileRemaining -= static_cast<std::uint64_t>(count);
    auto& body = fileResponse->body();
    body.data = piece.data();
    body.size = static_cast<std::size_t>(count);
    body.more = fileRemaining > 0;
    stream.expires_after(settings().progressTimeout);
    // With body.more true, the write stops with need_buffer once the piece has gone out. That is
    // success here, and the next piece is read; after the last piece the serializer is done.
    http::async_write(stream, *fileSerializer,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (error == http::error::need_buffer)
                              error = {};
                          if (error) {
                              self->entry.note = "the connection broke off";
                              self->file.reset();
                              self->finished(false);
                              return;
                          }
                          if (self->fileSerializer->is_done()) {
                              self->file.reset();
                              self->fileSerializer.reset();
                              self->fileResponse.reset();
                              self->finished(self->keepAliveAfterFile);
                              return;
                          }
                          self->sendFilePiece();
                      });
}

void Session::answerPlain(http::status status, std::string text, bool closeAfter) {
    auto message = std::make_shared<http::response<http::string_body>>(status, 11);
    message->set(http::field::server, serverName);
    message->set(http::field::date, httpDate());
    message->set(http::field::content_type, "text/plain; charset=utf-8");
    // Keep-alive only when the head was fully parsed, the client asked for it, and no shutdown has
    // begun. A broken or partial head always closes.
    const bool keepAlive = !closeAfter && parser && parser->is_header_done() &&
                           parser->get().keep_alive() && !owner->isStopping();
    message->keep_alive(keepAlive);
    message->body() = std::move(text);
    message->prepare_payload();
    send(std::move(message));
}

template <class Message> void Session::send(std::shared_ptr<Message> message) {
    entry.httpStatus = message->result_int();
    // Read before the write, because the handler must decide without touching the message.
    const bool keepAlive = message->keep_alive();
    outgoing = message;
    stream.expires_after(settings().progressTimeout);
    http::async_write(stream, *message,
                      [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
                          self->outgoing.reset();
                          if (error)
                              self->entry.note = "the answer could not be sent";
                          // A failed write always closes the connection.
                          self->finished(keepAlive && !error);
                      });
}

// Each request is logged once here. Then either the next request is read on the same connection,
// or the connection is closed.
void Session::finished(bool keepAlive) {
    log();
    if (keepAlive) {
        readHead();
        return;
    }
    close();
}

void Session::log() {
    if (!owner->services.log)
        return;
    // Measured from when the head arrived, or broke off, to now.
    entry.milliseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    owner->services.log(formatLogLine(entry));
}

} // namespace listener

// Runs on the accept strand, which serializes the acceptor and the timers.
void Listener::State::accept() {
    {
        std::lock_guard guard(mutex);
        if (stopping)
            return;
        // At the cap, new connections wait in the kernel's queue until one ends.
        if (active >= settings.maximumConnections) {
            acceptPaused = true;
            return;
        }
    }
    // Each connection gets its own strand, so its handlers never run at once.
    acceptor.async_accept(asio::make_strand(io),
                          [self = shared_from_this()](beast::error_code error, Tcp::socket socket) {
                              self->onAccept(error, std::move(socket));
                          });
}

void Listener::State::onAccept(beast::error_code error, Tcp::socket socket) {
    if (error) {
        // operation_aborted comes from the acceptor being closed in beginStop.
        if (error == asio::error::operation_aborted || isStopping())
            return;
        // Out of descriptors or a similar passing trouble: try again shortly rather than
        // spinning on an error that will not clear at once.
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait([self = shared_from_this()](beast::error_code waited) {
            if (!waited)
                self->accept();
        });
        return;
    }
    // The session is registered under the mutex before its first step is posted. accept is then
    // called again and may pause at the cap.
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
    {
        std::lock_guard guard(mutex);
        ++active;
        sessions.emplace(session.get(), session);
    }
    asio::post(session->executor(), [session] { session->begin(); });
    accept();
}

// Called from a session's destructor on any io thread. The acceptor and timers are touched only
// through posts to the accept strand.
void Listener::State::sessionEnded(Session* session) {
    bool resume = false;
    bool drained = false;
    {
        std::lock_guard guard(mutex);
        // A session that failed to register (never counted) is not in the map.
        if (sessions.erase(session) != 0)
            --active;
        resume = acceptPaused && !stopping;
        if (resume)
            acceptPaused = false;
        drained = stopping && active == 0;
    }
    if (resume)
        asio::post(acceptStrand, [self = shared_from_this()] { self->accept(); });
    if (drained)
        asio::post(acceptStrand, [self = shared_from_this()] { self->drainTimer.cancel(); });
}

void Listener::State::beginStop() {
    // Sessions are collected under the lock but told to stop outside it. A weak pointer that
    // cannot be locked belongs to a session already being destroyed.
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard guard(mutex);
        if (stopping)
            return;
        stopping = true;
        for (const auto& [pointer, weak] : sessions) {
            if (auto session = weak.lock())
                open.push_back(std::move(session));
        }
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    for (const auto& session : open)
        asio::post(session->executor(), [session] { session->stopIfIdle(); });
    // With no session open there is nothing to drain, and the io threads return once their work
    // runs out.
    if (open.empty())
        return;
    drainTimer.expires_after(settings.drainTimeout);
    drainTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        // An error here is the cancel from sessionEnded: every session ended in time.
        if (error)
            return;
        std::vector<std::shared_ptr<Session>> left;
        {
            std::lock_guard guard(self->mutex);
            for (const auto& [pointer, weak] : self->sessions) {
                if (auto session = weak.lock())
                    left.push_back(std::move(session));
            }
        }
        for (const auto& session : left)
            asio::post(session->executor(), [session] { session->dropNow(); });
    });
}

Listener::Listener(ListenerSettings settings, ListenerServices services)
    : state(std::make_shared<State>(std::move(settings), std::move(services))) {}

// A Listener that never started has no threads, so both calls return at once.
Listener::~Listener() {
    stop();
    wait();
}

bool Listener::start(std::string& error) {
    beast::error_code failure;
    const auto address = asio::ip::make_address(state->settings.address, failure);
    if (failure) {
        error = "not an IP address: " + state->settings.address;
        return false;
    }
    const Tcp::endpoint endpoint(address, state->settings.port);
    auto& acceptor = state->acceptor;
    // The first failing step stops the chain, and its error is reported. reuse_address lets a
    // restart bind while old connections linger in TIME_WAIT.
    if (acceptor.open(endpoint.protocol(), failure) ||
        acceptor.set_option(asio::socket_base::reuse_address(true), failure) ||
        acceptor.bind(endpoint, failure) ||
        acceptor.listen(asio::socket_base::max_listen_connections, failure)) {
        error = "cannot listen on " + state->settings.address + ":" +
                std::to_string(state->settings.port) + ": " + failure.message();
        return false;
    }
    // With port 0 the kernel picks the port; it is read back here.
    state->boundPort = acceptor.local_endpoint().port();
    // Posted before the threads start; it runs as soon as the first of them calls run.
    asio::post(state->acceptStrand, [self = state] { self->accept(); });
    for (unsigned thread = 0; thread < std::max(1u, state->settings.threads); ++thread)
        state->threads.emplace_back([self = state] { self->io.run(); });
    return true;
}

std::uint16_t Listener::port() const {
    return state->boundPort;
}

void Listener::stop() {
    // Never started: nothing runs that could take the request.
    if (state->threads.empty() || stopRequested.exchange(true))
        return;
    // Posted because the acceptor and the timers belong to the accept strand.
    asio::post(state->acceptStrand, [self = state] { self->beginStop(); });
}

void Listener::wait() {
    // The io threads return once no work is left. Any pool task still pending holds a work guard
    // until its answer is posted.
    for (auto& thread : state->threads) {
        if (thread.joinable())
            thread.join();
    }
    // join waits for the tasks already queued on each pool to finish.
    state->workers.join();
    state->pages.join();
}
