#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Bytes of a known size read piece by piece from any offset: a file, or an object kept
// elsewhere.
class PieceReader {
public:
    virtual ~PieceReader() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to piece.size() bytes from `offset`: how many were read, 0 at or past the end,
    // nothing when they cannot be read.
    virtual std::optional<std::size_t> read(std::uint64_t offset, std::span<char> piece) = 0;
    // Whether a read may wait on the network, rather than only on a local disk.
    virtual bool mayWait() const { return false; }
};
