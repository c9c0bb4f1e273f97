#pragma once

#include "HttpConnection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

// A multipart boundary: 27 hyphens and 14 digits from four draws of 0 to 32,767, each giving
// its decimal digits from the units upward.
std::string MakeBoundary(const std::function<int()>& draw);

// Writes one chunk of chunked transfer coding: the length in lower-case hexadecimal, CRLF, the
// data, CRLF. Length 0 writes the last chunk. On failure result receives the error.
bool WriteChunk(std::uint32_t& result, http::HttpConnection& request, const void* data,
                std::size_t length);
// The same, with the data written in place (HttpConnection::writeInPlace): only the framing is
// copied, and the data must stay unchanged until flushInPlace or the request's end.
bool WriteChunkInPlace(std::uint32_t& result, http::HttpConnection& request, const void* data,
                       std::size_t length);

// A read buffer for a file that is sent in chunks of at most pieceSize bytes, one chunk per
// piece. Each piece has room for its size line before it and its CRLF after it, so that framed
// pieces lie back to back in memory and a whole run of them goes out as one block of bytes
// instead of a buffer per piece and per frame.
class FramedPieces final {
public:
    FramedPieces(std::size_t pieceSize, std::size_t pieceCount);

    FramedPieces(const FramedPieces&) = delete;
    FramedPieces& operator=(const FramedPieces&) = delete;

    std::size_t capacity() const { return pieceSize * pieceCount; }

    // Where the next `length` bytes (at most capacity) of the file are read to, for readv: the
    // pieces' places in order, each filled up before the next.
    std::span<const iovec> places(std::size_t length);

    // Frames the first `length` bytes (1 to pieceSize) of the piece at `index` and gives the
    // whole chunk. The chunks of consecutive full pieces are adjacent in memory; a shorter
    // piece's chunk ends early.
    std::span<const std::byte> frame(std::size_t index, std::size_t length);

private:
    std::size_t pieceSize;
    std::size_t pieceCount;
    // The longest size line a piece can have, and the room its data begins after.
    std::size_t sizeLineRoom;
    std::size_t stride;
    std::unique_ptr<std::byte[]> buffer;
    std::vector<iovec> readPlaces;
};

// The opening of a form part: "--", the boundary, CRLF; the Content-Disposition line that
// names the part, with the file name (encoded as below) when one is given; a Content-Type line
// when contentType is not empty; and the empty line that ends the part's header.
std::string PartHeader(std::string_view boundary, std::string_view name,
                       std::optional<std::string_view> fileName = std::nullopt,
                       std::string_view contentType = {});

// A file name as it may stand inside a quoted header parameter or on a form line: the double
// quote and every control character (C0 and DEL; CR and LF among them) become %XX with
// upper-case hex digits. Every other byte, a lone "%" or a backslash included, is kept as it
// is, so that a name without those characters goes out unchanged.
std::string EncodeFileName(std::string_view fileName);

// The password as the bodies carry it: Base64 of its bytes, without line breaks.
std::string Base64Password(const std::string& password);

inline constexpr std::string_view CRLF = "\r\n";
