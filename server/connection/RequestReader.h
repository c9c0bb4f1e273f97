#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Reads HTTP/1.1 requests, one after another, from the bytes a connection delivers, and holds
// no more of them than its bounds allow: a head of at most `head` bytes, a chunk's size line
// (with its extensions) or the trailer of at most `chunkLine` bytes, plus one read. The
// sockets stay with the caller, who reads into buffer() at most readSize() bytes at a time and
// then asks the reader what they hold.
class RequestReader final {
public:
    using Request = boost::beast::http::request<boost::beast::http::buffer_body>;

    struct Limits {
        std::size_t head = 16 * 1024;
        std::size_t chunkLine = 4 * 1024;
    };

    enum class Status {
        NeedMore, // read more into buffer(), then ask again
        Piece,    // a piece of the body was taken; ask again
        Done,     // the head, or the body, is complete
        TooLarge, // the head is longer than its limit
        Bad,      // not a request that can be read: answer 400 and close
    };

    explicit RequestReader(Limits limits);
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Begins the next request. Bytes already buffered (a request sent right behind the last
    // one) are kept.
    void next();
    boost::beast::flat_buffer& buffer() { return input; }
    // The most the next read may add to buffer().
    std::size_t readSize() const;

    // Parses the head from what the buffer holds. Once Done, head() is valid; a request whose
    // Transfer-Encoding does not end in "chunked" is Bad, since where its body ends cannot be
    // known (RFC 9112 section 6.3).
    Status readHead();
    // Parses what the buffer holds of the body into piece; `data` is the part of piece filled,
    // and may be empty. Call again while the answer is Piece.
    Status readBody(std::span<char> piece, std::string_view& data);

    const Request& head() const { return parser->get(); }
    bool headDone() const { return parser->is_header_done(); }
    bool done() const { return parser->is_done(); }
    // Whether anything of a request has arrived.
    bool started() const { return parser->got_some() || input.size() > 0; }
    std::optional<std::uint64_t> contentLength() const;
    bool keepAlive() const { return parser->get().keep_alive(); }
    // Why the last Bad or TooLarge came, for the log.
    const std::string& error() const { return why; }

private:
    Limits limits;
    boost::beast::flat_buffer input;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
    // The parser keeps a reference to it.
    std::function<void(std::uint64_t, std::string_view, boost::beast::error_code&)> onChunkHeader;
    std::string why;
    // The bytes of the head's fields, to measure a trailer by what it added to them.
    std::size_t headFieldBytes = 0;
};
