#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Decodes the framing of a chunked request body as it arrives in pieces of any size, counting
// the data bytes and dropping them. Only the chunk-size lines and the trailer are looked at byte
// by byte; chunk data is skipped by length, so a large body costs next to nothing.
class ChunkedDecoder final {
public:
    enum class Status { NeedMore, Done, Malformed };

    // Consumes bytes up to the end of the body and returns how many it took; whatever follows
    // the body (the next request on the connection) is left to the caller.
    std::size_t feed(std::string_view bytes);

    Status status() const;
    // Data bytes decoded so far, framing excluded.
    std::uint64_t bodyBytes() const { return decoded; }
    // Chunks that carried data; the last, empty chunk is not counted.
    std::uint64_t chunkCount() const { return chunks; }
    void reset();

private:
    enum class State {
        SizeStart,    // the first hex digit of a chunk size
        Size,         // further hex digits
        SizeLineRest, // white space or a chunk extension, up to the line feed
        Data,         // `remaining` data bytes
        DataCr,       // the CR after the data
        DataLf,       // the LF after the data
        TrailerStart, // a trailer line, or the empty line that ends the body
        TrailerLine,  // the rest of a trailer line
        TrailerLf,    // the LF of the final empty line
        Done,
        Malformed,
    };

    State state = State::SizeStart;
    std::uint64_t size = 0;
    std::uint64_t remaining = 0;
    std::uint64_t decoded = 0;
    std::uint64_t chunks = 0;
    int sizeDigits = 0;
};
