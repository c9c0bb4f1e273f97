/*
 * Serves one byte range of a file as an HTTP response that is read piece by piece. open checks the
 * file and range, then builds the message and its serializer with the body left empty. nextPiece
 * then reads each next piece into the caller's span and points the body at it. The span must
 * outlive the write that follows, because the body holds only a pointer into it. Pieces are asked
 * for until remaining reaches zero; for HEAD that is zero from the start.
 */
#include "FileAnswer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace http = boost::beast::http;

bool FileAnswer::open(const WebResponse& response, bool head, bool keepAlive,
                      const std::function<void(Message&)>& stamp) {
    struct stat status {};
    file.reset(::open(response.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // offset is checked against the size before it is subtracted, so the unsigned difference
    // cannot wrap. For a 1000-byte file, offset 900 and length 200 are refused, since 200 is more
    // than 100.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        response.offset > static_cast<std::uint64_t>(status.st_size) ||
        response.length > static_cast<std::uint64_t>(status.st_size) - response.offset) {
        file.reset();
        return false;
    }
    offset = response.offset;
    // HEAD still announces the full length below, but no bytes will be read for it.
    remaining = head ? 0 : response.length;
    keepAliveAfter = keepAlive;
    message.emplace(static_cast<http::status>(response.status), 11);
    // Inserted, not set: a header may come more than once.
    for (const auto& [name, value] : response.headers)
        message->insert(name, value);
    stamp(*message);
    message->keep_alive(keepAlive);
    message->content_length(response.length);
    message->body().data = nullptr;
    message->body().size = 0;
    message->body().more = !head;
    writer.emplace(*message);
    return true;
}

bool FileAnswer::nextPiece(std::span<char> piece) {
    // A piece is never larger than the span or than what is left. With a 128 KiB span and 50,000
    // bytes left, 50,000 bytes are read.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
    ssize_t count = 0;
    do {
        count = ::pread(file.get(), piece.data(), wanted, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    // Zero means the file ended before the promised length, and a negative count is a read error.
    // Either way the body cannot be finished.
    if (count <= 0) {
        file.reset();
        return false;
    }
    offset += static_cast<std::uint64_t>(count);
    remaining -= static_cast<std::uint64_t>(count);
    auto& body = message->body();
    body.data = piece.data();
    body.size = static_cast<std::size_t>(count);
    body.more = remaining > 0;
    return true;
}
