/*
 * Serves a loopback HTTP sink, one connection at a time, on the thread that calls run. It reads
 * each request head into a buffer, counts the body and drops it (either by Content-Length or
 * through ChunkedDecoder), and then sends a fixed success answer. The connection is kept for more
 * requests unless the client asked to close it. The begin/end window over the buffer carries bytes
 * read beyond one request into the next. StopReading stops after the head, and NeverAnswer reads
 * the body but sends nothing. stop() sets a flag and writes to an eventfd that every poll watches,
 * so a blocked run returns.
 */
#include "SinkServer.h"

#include "ChunkedDecoder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Large reads keep the system calls per megabyte low; a loopback client rarely has more than
// this in flight anyway.
constexpr std::size_t bufferSize = 256 * 1024;
// A head longer than this is not something an uploader sends; the connection is refused.
constexpr std::size_t longestHead = 64 * 1024;

// Content-Length 14 counts "statusCode=0" (12 bytes) plus its CRLF (2).
constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nstatusCode=0\r\n";
// Sent only when the head carries Expect: 100-continue.
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
// Says the connection closes, since serveRequest returns false after sending it and run then
// closes the connection.
constexpr std::string_view badRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Folds only ASCII letters; every other byte is left as it is.
char lowerCase(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

bool equalIgnoringCase(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char a, char b) { return lowerCase(a) == lowerCase(b); });
}

// Matches the word anywhere in the text, so for example "gzip, chunked" counts as chunked.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size())
        return false;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (equalIgnoringCase(text.substr(at, word.size()), word))
            return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A trailing CR is stripped as well as blanks.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

SinkServer::SinkServer(std::uint16_t port, Behaviour behaviour, bool logRequests)
    : behaviour(behaviour), logRequests(logRequests), buffer(bufferSize) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw systemError("socket");
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port given may be 0, in which case bind chooses one and getsockname reports it.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        const std::system_error error = systemError("bind/listen on 127.0.0.1");
        ::close(listener);
        throw error;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listeningPort = ntohs(address.sin_port);

    // Nothing here reads the counter back, so once stop() has written to it, it stays readable and
    // every later poll returns at once to see stopping.
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const std::system_error error = systemError("eventfd");
        ::close(listener);
        throw error;
    }
}

SinkServer::~SinkServer() {
    ::close(wake);
    ::close(listener);
}

void SinkServer::stop() {
    // Only an atomic store and write(2): both are safe in a signal handler.
    stopping = true;
    // An eventfd takes writes of exactly eight bytes.
    const std::uint64_t one = 1;
    // A failed write is ignored; stopping is set already, and any poll that is already woken will
    // still see it.
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
}

void SinkServer::run() {
    while (!stopping) {
        // Waits without a time limit, because only stop() or a new client should end the wait.
        pollfd waits[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw systemError("poll");
        }
        // Checked again because the eventfd may be what ended the poll.
        if (stopping)
            break;
        if (!(waits[1].revents & POLLIN))
            continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // These errors concern only this one attempt, for example a client that left before it
            // was accepted, so the loop just waits for the next.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            throw systemError("accept");
        }
        ++accepted;
        // The whole connection is served before the next accept, so one client is served at a
        // time.
        serve(connection);
        ::close(connection);
    }
}

void SinkServer::serve(int connection) {
    // Each connection starts with an empty window, so no bytes from the previous client carry
    // over.
    begin = 0;
    end = 0;
    while (!stopping && serveRequest(connection)) {
    }
}

SinkServer::ReadOutcome SinkServer::readMore(int connection, bool yield) {
    // Compacts only when the window reaches the buffer's end. For example, with begin 200000 and
    // end 262144, 62144 bytes move to the front and 200000 bytes become free.
    if (end == buffer.size()) {
        // Keep the unprocessed bytes and make room after them.
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    for (;;) {
        // The fast path: data is usually there already, and one recv is all it costs.
        const ssize_t received =
            ::recv(connection, buffer.data() + end, buffer.size() - end, MSG_DONTWAIT);
        if (received > 0) {
            end += static_cast<std::size_t>(received);
            return ReadOutcome::Data;
        }
        if (received == 0)
            return ReadOutcome::Closed;
        if (errno == EINTR)
            continue;
        // Any error other than "no data yet" ends the connection as if the client had closed it.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return ReadOutcome::Closed; // a reset is how a cancelled client often leaves

        pollfd waits[3] = {{wake, POLLIN, 0}, {connection, POLLIN, 0}, {listener, POLLIN, 0}};
        // An interrupted poll falls through and tries recv again.
        if (::poll(waits, yield ? 3 : 2, -1) < 0 && errno != EINTR)
            throw systemError("poll");
        if (stopping)
            return ReadOutcome::Stopped;
        // Gives way to a waiting client only when the current one has nothing to read and has not
        // hung up. Data or a hang-up is handled by the next recv first.
        if (yield && (waits[2].revents & POLLIN) && !(waits[1].revents & (POLLIN | POLLHUP)))
            return ReadOutcome::Superseded;
    }
}

// Never reads the connection again and returns on stop() or when a new client is queued; either
// outcome ends the current connection.
SinkServer::ReadOutcome SinkServer::waitForAnotherClient() {
    for (;;) {
        pollfd waits[2] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            throw systemError("poll");
        if (stopping)
            return ReadOutcome::Stopped;
        if (waits[1].revents & POLLIN)
            return ReadOutcome::Superseded;
    }
}

bool SinkServer::serveRequest(int connection) {
    // The head: up to the empty line. Between requests the connection may sit idle; a new
    // client then takes its place, since only one is served at a time.
    std::size_t headEnd = std::string_view::npos;
    std::size_t searched = 0; // pending bytes already known not to hold the empty line
    for (;;) {
        const std::string_view pending(buffer.data() + begin, end - begin);
        // The empty line may straddle two reads, so the search restarts 3 bytes back. For example,
        // after 100 bytes that end in "\r\n\r", it resumes at offset 97.
        headEnd = pending.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
        if (headEnd != std::string_view::npos)
            break;
        searched = pending.size();
        if (end - begin >= longestHead) {
            log("sink: request head longer than " + std::to_string(longestHead) + " bytes");
            sendAll(connection, badRequestAnswer);
            return false;
        }
        // Yields only when no byte of a new request has arrived, so an idle kept-alive connection
        // gives way to a new client but a half-sent head does not.
        const ReadOutcome outcome = readMore(connection, begin == end);
        if (outcome != ReadOutcome::Data) {
            if (begin != end)
                log("sink: connection closed in the middle of a request head");
            return false;
        }
    }
    // The head includes its four-byte ending; after it, the window starts with the body.
    const Head head = parseHead(std::string_view(buffer.data() + begin, headEnd + 4));
    begin += headEnd + 4;
    if (head.malformed) {
        log("sink: malformed request head: " + head.requestLine);
        sendAll(connection, badRequestAnswer);
        return false;
    }
    // Under StopReading no 100 Continue is sent, and the body is never read.
    if (head.expectContinue && behaviour != Behaviour::StopReading &&
        !sendAll(connection, continueAnswer))
        return false;

    if (behaviour == Behaviour::StopReading) {
        waitForAnotherClient();
        return false;
    }

    // The body, counted and dropped.
    ChunkedDecoder decoder;
    std::uint64_t received = 0;
    // A head with neither Content-Length nor chunked coding is taken as having no body.
    std::uint64_t remaining = head.hasLength ? head.contentLength : 0;
    bool complete = !head.chunked && remaining == 0;
    while (!complete) {
        // An empty window is reset to 0 so that the next read can use the whole buffer.
        if (begin == end) {
            begin = 0;
            end = 0;
            if (readMore(connection, false) != ReadOutcome::Data) {
                log("sink: connection closed after " + std::to_string(received) +
                    " body bytes, before the body ended");
                return false;
            }
        }
        const std::string_view pending(buffer.data() + begin, end - begin);
        if (head.chunked) {
            // feed stops at the body's end, so bytes of a following request stay in the window for
            // the next serveRequest.
            begin += decoder.feed(pending);
            received = decoder.bodyBytes();
            if (decoder.status() == ChunkedDecoder::Status::Malformed) {
                log("sink: malformed chunked coding after " + std::to_string(received) +
                    " body bytes");
                sendAll(connection, badRequestAnswer);
                return false;
            }
            complete = decoder.status() == ChunkedDecoder::Status::Done;
        } else {
            // For example, with 10 bytes remaining and 25 pending, 10 are taken and 15 are left
            // for the next request.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pending.size()));
            begin += take;
            remaining -= take;
            received += take;
            complete = remaining == 0;
        }
    }
    // Totals over every connection served.
    bytes += received;
    ++requests;
    if (logRequests) {
        std::string line =
            "sink: " + head.requestLine + ": " + std::to_string(received) + " body bytes";
        if (head.chunked)
            line += " (chunked, " + std::to_string(decoder.chunkCount()) + " data chunks)";
        log(line);
    }

    if (behaviour == Behaviour::NeverAnswer) {
        // Whatever else the client sends is dropped, until it gives up or another comes.
        for (;;) {
            begin = 0;
            end = 0;
            // Yielding lets a new client end this connection; the bytes read are dropped as soon
            // as they arrive.
            if (readMore(connection, true) != ReadOutcome::Data)
                return false;
        }
    }
    if (!sendAll(connection, answer))
        return false;
    // Returning true keeps the connection for its next request.
    return !head.closeAfter;
}

bool SinkServer::sendAll(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return instead of SIGPIPE.
        const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

SinkServer::Head SinkServer::parseHead(std::string_view head) {
    Head result;
    std::size_t lineEnd = head.find("\r\n");
    // With no CRLF at all, the whole text becomes the request line.
    result.requestLine = std::string(head.substr(0, lineEnd));
    // A request line needs at least one space to separate its parts.
    if (result.requestLine.empty() || result.requestLine.find(' ') == std::string::npos) {
        result.malformed = true;
        return result;
    }
    // Reads field lines until the empty line or the end of the head.
    while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
        const std::size_t lineStart = lineEnd + 2;
        lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            result.malformed = true;
            return result;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalIgnoringCase(name, "Transfer-Encoding")) {
            // When a field repeats, the last occurrence decides; the same holds for the fields
            // below.
            result.chunked = containsIgnoringCase(value, "chunked");
        } else if (equalIgnoringCase(name, "Content-Length")) {
            const auto [rest, error] =
                std::from_chars(value.data(), value.data() + value.size(), result.contentLength);
            // Rejects an empty value and trailing text, for example "12abc".
            if (error != std::errc() || rest != value.data() + value.size() || value.empty()) {
                result.malformed = true;
                return result;
            }
            result.hasLength = true;
        } else if (equalIgnoringCase(name, "Expect")) {
            // Set only by an exact match, ignoring case.
            result.expectContinue = equalIgnoringCase(value, "100-continue");
        } else if (equalIgnoringCase(name, "Connection")) {
            result.closeAfter = containsIgnoringCase(value, "close");
        }
    }
    return result;
}

void SinkServer::log(const std::string& line) const {
    // Both error reports and per-request lines stay silent unless logRequests is set.
    if (logRequests)
        std::cerr << line << std::endl;
}
