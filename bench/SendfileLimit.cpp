// lumivista-bench-sendfile: the fastest this machine sends the uploader's own request, as the
// limit the throughput benchmark measures the uploader against.
//
//     lumivista-bench-sendfile record REQUEST
//     lumivista-bench-sendfile send REQUEST PORT
//
// record listens on a free port of 127.0.0.1, prints the port as the first line of standard
// output, takes one request (a head, then a body in chunked coding), writes its bytes exactly
// as they came to REQUEST, answers "statusCode=0" and ends. Run the uploader against it, and
// REQUEST holds the very request it sends: the head, every 4,096-byte chunk with its framing,
// and the last chunk. Its last line is "RESULT request_bytes=... body_bytes=... chunks=...".
//
// send connects to 127.0.0.1:PORT, hands REQUEST to the kernel with sendfile(2), so that no
// byte of it passes through this process, and reads the answer. It is timed from connect to
// the end of the answer; the last line is "RESULT seconds=... bytes=... status=...".
//
// Either exits 1 when it could not run, the peer went away, or the answer was not a success
// (status 200 with the body "statusCode=0"), and 2 on bad arguments. No step waits longer than
// 60 s for its peer.

#include "ChunkedDecoder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int peerTimeoutMilliseconds = 60'000;
constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nstatusCode=0\r\n";

// Closes a descriptor on every way out.
class Descriptor final {
public:
    explicit Descriptor(int descriptor) : descriptor(descriptor) {}
    ~Descriptor() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    explicit operator bool() const { return descriptor >= 0; }
    int get() const { return descriptor; }

private:
    int descriptor;
};

int usage() {
    std::cerr << "usage: lumivista-bench-sendfile record REQUEST\n"
                 "       lumivista-bench-sendfile send REQUEST PORT\n";
    return 2;
}

int failure(const std::string& what) {
    std::cerr << "lumivista-bench-sendfile: " << what << "\n";
    return 1;
}

int systemFailure(const std::string& what) {
    return failure(what + ": " + std::strerror(errno));
}

// Waits until the descriptor is ready for events; false on the time-out or an error.
bool awaitReady(int descriptor, short events) {
    pollfd wait{descriptor, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, peerTimeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool sendAll(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char character) {
        return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                    : character;
    });
    return lower;
}

bool isChunked(std::string_view head) {
    return lowerCased(head).find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
}

int record(const std::string& path) {
    const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        return systemFailure("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return systemFailure("listen on 127.0.0.1");
    // A script reads this line to learn where to send; it must not wait in a buffer.
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    if (!awaitReady(listener.get(), POLLIN))
        return failure("no client within 60 s");
    const Descriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection)
        return systemFailure("accept");
    const Descriptor out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out)
        return systemFailure(path);

    // The head is kept until its end is found; after it every byte goes straight to the file,
    // up to the end of the chunked body and not one byte further.
    std::vector<char> buffer(1024 * 1024);
    std::string head;
    bool inBody = false;
    ChunkedDecoder decoder;
    std::uint64_t requestBytes = 0;
    while (decoder.status() == ChunkedDecoder::Status::NeedMore) {
        if (!awaitReady(connection.get(), POLLIN))
            return failure("the client sent nothing for 60 s");
        const ssize_t received = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return failure("the client left before its request ended");
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(received));
        if (!inBody) {
            const std::size_t searchFrom = head.size() >= 3 ? head.size() - 3 : 0;
            head.append(bytes);
            const std::size_t headEnd = head.find("\r\n\r\n", searchFrom);
            if (headEnd == std::string::npos) {
                if (head.size() > 64 * 1024)
                    return failure("a request head longer than 64 KiB");
                continue;
            }
            if (!isChunked(head.substr(0, headEnd + 2)))
                return failure("the request is not in chunked coding");
            if (!writeAll(out.get(), std::string_view(head).substr(0, headEnd + 4)))
                return systemFailure(path);
            requestBytes += headEnd + 4;
            // What came with the head's end is still in the receive buffer, at its end.
            bytes = bytes.substr(bytes.size() - (head.size() - headEnd - 4));
            inBody = true;
        }
        const std::size_t taken = decoder.feed(bytes);
        if (decoder.status() == ChunkedDecoder::Status::Malformed)
            return failure("malformed chunked coding");
        if (!writeAll(out.get(), bytes.substr(0, taken)))
            return systemFailure(path);
        requestBytes += taken;
    }
    if (!sendAll(connection.get(), answer))
        return systemFailure("answer");
    std::cout << "RESULT request_bytes=" << requestBytes << " body_bytes=" << decoder.bodyBytes()
              << " chunks=" << decoder.chunkCount() << std::endl;
    return 0;
}

// Reads a whole answer with a Content-Length; false when the peer leaves or stalls first.
bool readAnswer(int connection, std::string& text, unsigned& status, std::string& body) {
    char buffer[4096];
    for (;;) {
        const std::size_t headEnd = text.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const std::string lower = lowerCased(std::string_view(text).substr(0, headEnd + 2));
            const std::size_t field = lower.find("\r\ncontent-length:");
            std::size_t length = 0;
            if (field != std::string::npos) {
                std::size_t at = field + 17;
                while (at < lower.size() && lower[at] == ' ')
                    ++at;
                std::from_chars(lower.data() + at, lower.data() + lower.size(), length);
            }
            if (text.size() >= headEnd + 4 + length) {
                body = text.substr(headEnd + 4, length);
                // "HTTP/1.1 200 ..."
                status = 0;
                if (text.size() > 12)
                    std::from_chars(text.data() + 9, text.data() + 12, status);
                return true;
            }
        }
        if (text.size() > 64 * 1024 || !awaitReady(connection, POLLIN))
            return false;
        const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(received));
    }
}

int send(const std::string& path, std::uint16_t port) {
    const Descriptor request(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!request || ::fstat(request.get(), &status) != 0)
        return systemFailure(path);
    const auto size = static_cast<std::uint64_t>(status.st_size);

    const auto started = std::chrono::steady_clock::now();
    const Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection)
        return systemFailure("socket");
    // As the uploader and curl do: the last small chunk must not wait for an acknowledgement.
    const int on = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // sendfile blocks on a full socket; this bounds each wait instead of polling around it.
    const timeval bound{peerTimeoutMilliseconds / 1000, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0)
        return systemFailure("connect to 127.0.0.1:" + std::to_string(port));

    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
        // One call moves at most 0x7ffff000 bytes (sendfile(2)).
        const ssize_t sent = ::sendfile(
            connection.get(), request.get(), &offset,
            static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30)));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return systemFailure("sendfile after " + std::to_string(offset) + " bytes");
        if (sent == 0)
            return failure(path + " ended early: it is shorter than it was");
    }

    std::string text;
    unsigned code = 0;
    std::string body;
    if (!readAnswer(connection.get(), text, code, body))
        return failure("no whole answer after the request");
    const auto ended = std::chrono::steady_clock::now();

    const double seconds = std::chrono::duration<double>(ended - started).count();
    char line[160];
    std::snprintf(line, sizeof line, "RESULT seconds=%.6f bytes=%llu status=%u", seconds,
                  static_cast<unsigned long long>(size), code);
    std::cout << line << std::endl;
    if (code != 200 || body.rfind("statusCode=0", 0) != 0)
        return failure("the sink did not take the request (status " + std::to_string(code) + ")");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "record")
        return record(std::string(arguments[1]));
    if (arguments.size() == 3 && arguments[0] == "send") {
        unsigned port = 0;
        const std::string_view text = arguments[2];
        const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error != std::errc() || rest != text.data() + text.size() || port == 0 || port > 65535)
            return usage();
        return send(std::string(arguments[1]), static_cast<std::uint16_t>(port));
    }
    return usage();
}
