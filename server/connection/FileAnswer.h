#pragma once

#include "PieceReader.h"
#include "WebHandler.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// An answer whose body is the bytes [offset, offset + length) that a web response's reader
// gives (a photo or a thumbnail), read piece by piece as the client takes them. The caller writes
// serializer() to the connection: the head first, then after each nextPiece() the piece, until
// done().
class FileAnswer final {
public:
    using Message = boost::beast::http::response<boost::beast::http::buffer_body>;
    using Serializer = boost::beast::http::response_serializer<boost::beast::http::buffer_body>;

    FileAnswer() = default;
    FileAnswer(const FileAnswer&) = delete;
    FileAnswer& operator=(const FileAnswer&) = delete;

    // Takes the reader and makes the head, with `stamp` adding the headers every answer has;
    // false when the reader cannot give the bytes asked for. A HEAD answer has the length and no
    // body.
    bool open(const WebResponse& response, bool head, bool keepAlive,
              const std::function<void(Message&)>& stamp);
    Serializer& serializer() { return *writer; }
    bool keepAlive() const { return keepAliveAfter; }
    // Whether reading a piece may wait on the network.
    bool mayWait() const { return reader && reader->mayWait(); }
    // The last piece has been written, or there was none to write.
    bool done() const { return writer->is_done() || remaining == 0; }
    // Reads the next piece into `piece` and hands it to the body; false when the bytes could
    // not be read, after the head has promised their length: the connection must end.
    bool nextPiece(std::span<char> piece);

private:
    std::shared_ptr<PieceReader> reader;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    bool keepAliveAfter = false;
    std::optional<Message> message;
    std::optional<Serializer> writer;
};
