#include "RequestReader.h"

#include <boost/beast/http/error.hpp>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A head arrives in reads of a few KiB; a body in pieces as large as the caller's.
constexpr std::size_t headReadSize = 8 * 1024;
constexpr std::size_t bodyReadSize = 128 * 1024;

std::size_t fieldBytes(const http::fields& fields) {
    std::size_t bytes = 0;
    for (const auto& field : fields)
        bytes += field.name_string().size() + field.value().size() + 4;
    return bytes;
}

} // namespace

RequestReader::RequestReader(Limits limits) : limits(limits) {
    // Extensions that arrive whole in one read are held to the same bound as a line that is
    // still waiting for its end.
    onChunkHeader = [this](std::uint64_t, std::string_view extensions, beast::error_code& error) {
        if (extensions.size() > this->limits.chunkLine)
            error = http::error::bad_chunk_extension;
    };
    next();
}

void RequestReader::next() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.head));
    // The exchanges enforce their own limits on what they keep.
    parser->body_limit(boost::none);
    parser->on_chunk_header(onChunkHeader);
    why.clear();
}

std::size_t RequestReader::readSize() const {
    return parser->is_header_done() ? bodyReadSize : headReadSize;
}

std::optional<std::uint64_t> RequestReader::contentLength() const {
    if (const auto length = parser->content_length())
        return *length;
    return std::nullopt;
}

RequestReader::Status RequestReader::readHead() {
    if (parser->is_header_done())
        return Status::Done;
    if (input.size() == 0)
        return Status::NeedMore;
    beast::error_code error;
    input.consume(parser->put(input.data(), error));
    if (error == http::error::need_more)
        return Status::NeedMore;
    if (error == http::error::header_limit) {
        why = "the request head is too long";
        return Status::TooLarge;
    }
    if (error) {
        why = error.message();
        return Status::Bad;
    }
    if (!parser->is_header_done())
        return Status::NeedMore;
    // The parser reads a Transfer-Encoding that does not end in "chunked" as no body at all,
    // and what follows would be taken for the next request.
    if (head().count(http::field::transfer_encoding) != 0 && !parser->chunked()) {
        why = "a Transfer-Encoding that does not end in chunked";
        return Status::Bad;
    }
    // Without it the parser stops after every chunk of a chunked body, and the photo client
    // sends 4,096-byte chunks. Eager, it goes on until the piece is full or the buffer empty.
    parser->eager(true);
    headFieldBytes = parser->chunked() ? fieldBytes(head()) : 0;
    return Status::Done;
}

RequestReader::Status RequestReader::readBody(std::span<char> piece, std::string_view& data) {
    data = {};
    if (parser->is_done())
        return Status::Done;
    if (input.size() == 0 || piece.empty())
        return Status::NeedMore;
    auto& body = parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    body.more = true;
    beast::error_code error;
    input.consume(parser->put(input.data(), error));
    data = std::string_view(piece.data(), piece.size() - body.size);
    body.data = nullptr;
    body.size = 0;
    if (error == http::error::need_buffer)
        return Status::Piece;
    if (error == http::error::need_more) {
        // Only a chunk's size line or the trailer is waiting for its end: the parser keeps
        // nothing of its own, so everything left in the buffer belongs to it.
        if (input.size() > limits.chunkLine) {
            why = "a chunk's size line or trailer is too long";
            return Status::Bad;
        }
        return Status::NeedMore;
    }
    if (error) {
        why = error.message();
        return Status::Bad;
    }
    if (parser->is_done()) {
        // A trailer that arrived whole, in one read, is held to the same bound; its fields
        // were added to the head's.
        if (parser->chunked() && fieldBytes(head()) - headFieldBytes > limits.chunkLine) {
            why = "a chunk's size line or trailer is too long";
            return Status::Bad;
        }
        return Status::Done;
    }
    return input.size() > 0 ? Status::Piece : Status::NeedMore;
}
