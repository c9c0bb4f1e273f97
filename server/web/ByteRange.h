#pragma once

#include <cstdint>
#include <string_view>

// What a Range header asks of a representation of `size` bytes (RFC 9110 section 14).
struct ByteRange {
    enum class Kind {
        Whole,         // no usable Range: answer 200 with everything
        Part,          // answer 206 with [first, first + length)
        Unsatisfiable, // answer 416 with Content-Range: bytes */size
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// A header that is not a well-formed bytes range is ignored (section 14.2 lets a server ignore
// Range, and one it cannot parse it must). Several ranges are answered whole rather than as
// multipart/byteranges, unless none of them can be satisfied.
ByteRange parseRange(std::string_view header, std::uint64_t size);
