/*
 * Streams a byte range from a PieceReader as the body of an HTTP/1.1 response, one caller-supplied
 * buffer at a time. open() checks the range against the reader's size, builds the head with a
 * buffer_body whose data is still empty, and creates the serializer over it. Each nextPiece() then
 * reads the next bytes into the caller's buffer and points the body at them until `remaining`
 * reaches zero.
 */
#include "FileAnswer.h"

#include <algorithm>

namespace http = boost::beast::http;

bool FileAnswer::open(const WebResponse& response, bool head, bool keepAlive,
                      const std::function<void(Message&)>& stamp) {
    reader = response.reader;
    // Written so that offset + length cannot overflow: the offset is checked first, and the length
    // is compared with what is left after it. For example, size 100, offset 90 and length 20 is
    // refused because 20 > 10.
    if (!reader || response.offset > reader->size() ||
        response.length > reader->size() - response.offset) {
        reader.reset();
        return false;
    }
    offset = response.offset;
    // A HEAD answer keeps the promised Content-Length but has nothing to read, so done() is true
    // at once.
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
    // The body starts with no bytes; `more` tells the serializer that pieces will follow, except
    // for HEAD.
    message->body().more = !head;
    writer.emplace(*message);
    return true;
}

bool FileAnswer::nextPiece(std::span<char> piece) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
    const auto count = reader->read(offset, piece.first(wanted));
    // A failed, empty or oversized read ends the answer, since the head has already promised the
    // full length.
    if (!count || *count == 0 || *count > wanted) {
        reader.reset();
        return false;
    }
    offset += *count;
    remaining -= *count;
    auto& body = message->body();
    body.data = piece.data();
    body.size = *count;
    body.more = remaining > 0;
    return true;
}
