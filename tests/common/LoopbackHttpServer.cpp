/*
 * Implements the loopback HTTP server with one acceptor thread and one worker thread per accepted
 * connection, all reaching a Shared block held through a shared_ptr. The acceptor records each
 * socket, opens a raw-byte slot for its first request and starts a worker with a copy of the
 * Behaviour current at that moment. The worker appends what it receives to that slot, parses after
 * each read to find where a request ends, and then answers, holds or aborts as that behaviour
 * says. Counters, recorded bytes and socket slots change only under Shared's mutex, and each
 * change notifies the condition variable that the wait methods and pauses sleep on. The destructor
 * sets stopping, shuts every socket down to wake blocked calls, joins all threads, then closes
 * what is left.
 */
#include "LoopbackHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Request index meaning that the connection's last request ended and no slot is open for the next
// one yet. The worker opens a slot only when more bytes arrive.
constexpr std::size_t noRequest = static_cast<std::size_t>(-1);

// A request as parsed, with how many bytes of the input it takes when it is complete, so that
// the bytes after it start the next request on the same connection.
struct Parsed {
    LoopbackHttpServer::Request request;
    // Zero until the request is complete; then an absolute offset into the raw bytes, not one
    // relative to the body.
    std::size_t length = 0;
};

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    // The four-iterator form of std::equal is false when the lengths differ, so "Hos" never
    // matches "Host".
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// Only spaces and tabs are removed; any other whitespace stays.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value of the first header called name, if any. head ends with its empty line.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    // Starts at the end of the request line so that line is never taken for a header. Trace for
    // "GET / HTTP/1.1\r\nA: b\r\n\r\n" (24 bytes): the line "A: b" is read from 16, the empty line
    // from 22, then 22 + 2 is not below 24 and the loop ends.
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoringCase(line.substr(0, colon), name))
            return trimmed(line.substr(colon + 1));
        lineStart = lineEnd;
    }
    return std::nullopt;
}

// from_chars must consume the whole text. A sign, an 0x prefix, spaces, trailing text or a value
// too big for size_t all give nullopt. In base 16, "1a" gives 26, while "1a " gives nullopt.
std::optional<std::size_t> number(std::string_view text, int base) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Decodes chunked coding (RFC 9112 section 7.1) from offset on; trailer fields are skipped.
void parseChunks(const std::string& raw, std::size_t offset, Parsed& parsed) {
    // Any return from this loop leaves the request incomplete, whether a piece has not arrived yet
    // or is malformed; the caller cannot tell the two apart. Trace for a body
    // "5\r\nhello\r\n0\r\n\r\n": chunk 5 holds "hello", the zero chunk ends at 13 and the empty
    // line at 15.
    for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", offset);
        if (lineEnd == std::string::npos)
            return;
        std::string_view sizeText(raw.data() + offset, lineEnd - offset);
        // Chunk extensions after ';' are dropped before the size is read.
        sizeText = trimmed(sizeText.substr(0, sizeText.find(';')));
        const std::optional<std::size_t> size = number(sizeText, 16);
        if (!size)
            return;
        offset = lineEnd + 2;
        if (*size == 0)
            break;
        // The data must be followed directly by CRLF; until those two bytes arrive, the request
        // stays incomplete.
        if (raw.size() < offset + *size + 2 || raw.compare(offset + *size, 2, "\r\n") != 0)
            return;
        // Only data chunks are recorded; the closing zero-size chunk is not.
        parsed.request.chunks.push_back(*size);
        parsed.request.body.append(raw, offset, *size);
        offset += *size + 2;
    }
    // Skips any trailer field lines up to and including the empty line that ends the message.
    for (;;) {
        const std::size_t lineEnd = raw.find("\r\n", offset);
        if (lineEnd == std::string::npos)
            return;
        const bool emptyLine = lineEnd == offset;
        offset = lineEnd + 2;
        if (emptyLine)
            break;
    }
    parsed.request.complete = true;
    parsed.length = offset;
}

// Whether the request's head, once whole, says that its body comes in chunks.
bool sendsChunks(const std::string& raw) {
    // Without a whole head there is nothing to inspect, and the caller then parses anyway, which
    // is cheap while the request is still short.
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    const auto coding =
        headerValue(std::string_view(raw).substr(0, headEnd + 4), "Transfer-Encoding");
    // Only the last seven characters are compared, so a list such as "gzip, chunked" counts as
    // chunked.
    return coding && coding->size() >= 7 &&
           equalsIgnoringCase(coding->substr(coding->size() - 7), "chunked");
}

// Without a whole head, only raw is set. A chunked Transfer-Encoding wins over Content-Length, and
// with neither the body is empty, so a GET ends at its empty line.
Parsed parseRequest(const std::string& raw) {
    Parsed parsed;
    parsed.request.raw = raw;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return parsed;
    const std::size_t bodyStart = headEnd + 4;
    parsed.request.head = raw.substr(0, bodyStart);
    const std::string_view head = parsed.request.head;

    const auto coding = headerValue(head, "Transfer-Encoding");
    if (coding && coding->size() >= 7 &&
        equalsIgnoringCase(coding->substr(coding->size() - 7), "chunked")) {
        parseChunks(raw, bodyStart, parsed);
        return parsed;
    }
    std::size_t length = 0;
    if (const auto field = headerValue(head, "Content-Length")) {
        const std::optional<std::size_t> value = number(*field, 10);
        // An unreadable Content-Length leaves the request incomplete for good.
        if (!value)
            return parsed;
        length = *value;
    }
    // substr clamps, so an unfinished request still gets the body bytes that have arrived so far.
    parsed.request.body = raw.substr(bodyStart, length);
    // With the head ending at 100, Content-Length 10 and 115 bytes received, the request is
    // complete with length 110, and the last 5 bytes start the next request.
    if (raw.size() - bodyStart >= length) {
        parsed.request.complete = true;
        parsed.length = bodyStart + length;
    }
    return parsed;
}

std::string reasonPhrase(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a write to a closed peer
// fail with EPIPE instead of raising SIGPIPE. EINTR is retried, and any other failure returns
// false.
bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

// Workers reach Shared through a plain pointer. They are all joined in the server's destructor,
// before the server releases its shared_ptr.
struct LoopbackHttpServer::Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    Behaviour behaviour;
    bool stopping = false;
    bool answersReleased = false;
    int listener = -1;
    std::vector<std::string> raws; // one per request, in the order they began
    // Running totals across all connections; they only grow, which is what the wait methods
    // compare against.
    std::size_t connections = 0;
    std::size_t completeRequests = 0;
    std::size_t receivedBytes = 0;
    // A connection's socket is closed under the mutex and its slot set to -1, so that the
    // destructor never shuts down a descriptor number the system has handed out again.
    std::vector<int> sockets;
    std::vector<std::thread> workers;

    void acceptConnections();
    // Takes Behaviour by value, so setBehaviour changes only connections accepted later. request
    // is the index of the slot opened for this connection's first request.
    void serve(std::size_t slot, int socket, Behaviour behaviour, std::size_t request);
    bool respond(int socket, const Behaviour& behaviour);

    // Waits out a pause, unless the server stops first; false then.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // wait_for with a predicate returns the predicate's last value, so this is true only if
        // the whole pause passed without stopping.
        return !changed.wait_for(lock, duration, [&] { return stopping; });
    }

    // Closes at once with a reset, as a server that gives up on a request part-way does.
    void abort(std::size_t slot) {
        std::lock_guard guard(mutex);
        const linger reset{1, 0};
        ::setsockopt(sockets[slot], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(sockets[slot]);
        sockets[slot] = -1;
    }
};

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(Behaviour()) {}

LoopbackHttpServer::LoopbackHttpServer(Behaviour behaviour) : shared(std::make_shared<Shared>()) {
    // SOCK_CLOEXEC keeps the listener from being inherited by programs started through exec.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error("cannot make the loopback server's socket");
    shared->listener = listener;
    // Set before listen, so that the window offered on every accepted connection is small.
    if (behaviour.receiveBufferSize > 0)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &behaviour.receiveBufferSize,
                     sizeof behaviour.receiveBufferSize);
    // Port 0 lets bind choose a free port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    listeningPort = ntohs(address.sin_port);
    shared->behaviour = std::move(behaviour);
    // Started last, once Shared is fully set up. The lambda holds its own copy of the shared_ptr.
    acceptor = std::thread([shared = shared] { shared->acceptConnections(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard guard(shared->mutex);
        shared->stopping = true;
        // Shutting a socket down wakes a thread blocked in accept, recv or send on it.
        ::shutdown(shared->listener, SHUT_RDWR);
        for (const int socket : shared->sockets) {
            if (socket >= 0)
                ::shutdown(socket, SHUT_RDWR);
        }
        shared->changed.notify_all();
    }
    // Joined after the lock is released, because the acceptor takes the same mutex once accept
    // returns.
    acceptor.join();
    // The acceptor was the only thread to add workers, and it has ended.
    for (std::thread& worker : shared->workers)
        worker.join();
    // Sockets already aborted hold -1 and are skipped. The others are closed only now, after every
    // worker has stopped using them.
    for (const int socket : shared->sockets) {
        if (socket >= 0)
            ::close(socket);
    }
    ::close(shared->listener);
}

std::string LoopbackHttpServer::address() const {
    return "127.0.0.1:" + std::to_string(listeningPort);
}

void LoopbackHttpServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard guard(shared->mutex);
    shared->behaviour = std::move(behaviour);
}

void LoopbackHttpServer::releaseAnswers() {
    std::lock_guard guard(shared->mutex);
    shared->answersReleased = true;
    shared->changed.notify_all();
}

bool LoopbackHttpServer::waitForConnections(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(shared->mutex);
    // The result is the predicate's value, so a count reached just at the deadline still gives
    // true.
    return shared->changed.wait_for(lock, bound, [&] { return shared->connections >= count; });
}

bool LoopbackHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, bound, [&] { return shared->completeRequests >= count; });
}

bool LoopbackHttpServer::waitForBytes(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, bound, [&] { return shared->receivedBytes >= count; });
}

// Every call parses each slot afresh. A connection that has sent nothing yet still shows up as an
// empty, incomplete request.
std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard guard(shared->mutex);
    std::vector<Request> result;
    for (const std::string& raw : shared->raws)
        result.push_back(parse(raw));
    return result;
}

std::size_t LoopbackHttpServer::connectionCount() const {
    std::lock_guard guard(shared->mutex);
    return shared->connections;
}

LoopbackHttpServer::Request LoopbackHttpServer::parse(const std::string& raw) {
    return parseRequest(raw).request;
}

void LoopbackHttpServer::Shared::acceptConnections() {
    for (;;) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // errno is saved at once, before taking the mutex, so that nothing in between can
        // overwrite it.
        const int error = errno;
        std::lock_guard guard(mutex);
        // Checked before the error, because the destructor's shutdown makes accept fail, and that
        // must end the loop rather than retry.
        if (stopping) {
            if (socket >= 0)
                ::close(socket);
            return;
        }
        if (socket < 0) {
            // A connection reset while it waited is no reason to stop; anything else is.
            if (error == EINTR || error == ECONNABORTED)
                continue;
            return;
        }
        // Also set on the accepted socket itself, in addition to the listener.
        if (behaviour.receiveBufferSize > 0)
            ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &behaviour.receiveBufferSize,
                         sizeof behaviour.receiveBufferSize);
        const std::size_t slot = sockets.size();
        sockets.push_back(socket);
        raws.emplace_back();
        ++connections;
        // The slot indexes sockets and the raw index points at the slot just opened. Only this
        // thread ever appends to workers.
        workers.emplace_back(&Shared::serve, this, slot, socket, behaviour, raws.size() - 1);
        changed.notify_all();
    }
}

void LoopbackHttpServer::Shared::serve(std::size_t slot, int socket, Behaviour behaviour,
                                       std::size_t request) {
    // The socket stays open without ever being read, so the client's writes fill the buffers and
    // stall until the server stops.
    if (!behaviour.readRequest) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
        return;
    }
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed or the destructor shut the socket down. The descriptor is
        // left in its slot for the destructor to close.
        if (received <= 0)
            return;
        std::string incoming(buffer.data(), static_cast<std::size_t>(received));
        {
            std::lock_guard guard(mutex);
            // Counted before any parsing, summed over all connections.
            receivedBytes += incoming.size();
            changed.notify_all();
        }
        // One read may end a request and begin the next one on the same connection.
        while (!incoming.empty()) {
            bool finished = false;
            bool closeNow = false;
            {
                std::lock_guard guard(mutex);
                if (request == noRequest) {
                    request = raws.size();
                    raws.emplace_back();
                }
                std::string& raw = raws[request];
                raw += incoming;
                incoming.clear();
                // Measured on the current request's bytes, not on the connection's total. With
                // closeAfterBytes 100 and reads of 64 bytes, the second read brings the request to
                // 128 bytes, and the connection closes.
                closeNow =
                    behaviour.closeAfterBytes != 0 && raw.size() >= behaviour.closeAfterBytes;
                // A chunked body can only have ended with its last chunk's empty line: a large
                // upload is not parsed again at every read of it.
                const bool mayHaveEnded =
                    !closeNow && (raw.ends_with("\r\n\r\n") || !sendsChunks(raw));
                const Parsed parsed = mayHaveEnded ? parseRequest(raw) : Parsed{};
                if (parsed.request.complete && !closeNow) {
                    // Bytes past the end of this request go back into incoming, and the loop runs
                    // again to start the next request in a new slot.
                    incoming = raw.substr(parsed.length);
                    raw.resize(parsed.length);
                    ++completeRequests;
                    request = noRequest;
                    finished = true;
                }
                changed.notify_all();
            }
            // Answering and aborting happen outside the lock, because sending may block or wait
            // for releaseAnswers.
            if (closeNow) {
                if (behaviour.answerBeforeClose)
                    respond(socket, behaviour);
                abort(slot);
                return;
            }
            // A failed send, or a stop while the answer was held or paused, ends this worker.
            if (finished && behaviour.answer && !respond(socket, behaviour))
                return;
        }
    }
}

bool LoopbackHttpServer::Shared::respond(int socket, const Behaviour& behaviour) {
    if (behaviour.holdAnswer) {
        std::unique_lock lock(mutex);
        // answersReleased is never reset, so once it is set, later answers do not wait.
        changed.wait(lock, [&] { return answersReleased || stopping; });
        if (stopping)
            return false;
    }
    if (!behaviour.rawAnswer.empty()) {
        sendAll(socket, behaviour.rawAnswer);
        // Only the sending side is shut, so that the client reads the answer to its end
        // rather than a reset for bytes it may still send.
        ::shutdown(socket, SHUT_WR);
        return true;
    }
    // Content-Length always comes from the body's size, and reasonPhrase gives "Status" for any
    // code it does not list.
    const std::string head =
        "HTTP/1.1 " + std::to_string(behaviour.status) + " " + reasonPhrase(behaviour.status) +
        "\r\nContent-Length: " + std::to_string(behaviour.body.size()) + "\r\n\r\n";
    if (behaviour.bodyPieceSize == 0)
        return sendAll(socket, head + behaviour.body);
    if (!sendAll(socket, head))
        return false;
    const std::string_view body = behaviour.body;
    // A 10-byte body with pieces of 4 goes out as 4, 4 and 2 bytes, with a pause before the second
    // and the third piece; substr clamps the last piece.
    for (std::size_t offset = 0; offset < body.size(); offset += behaviour.bodyPieceSize) {
        if (offset > 0 && !pause(behaviour.piecePause))
            return false;
        if (!sendAll(socket, body.substr(offset, behaviour.bodyPieceSize)))
            return false;
    }
    return true;
}
