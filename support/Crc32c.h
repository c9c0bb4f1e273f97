#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// CRC-32C (Castagnoli's polynomial, reflected, as iSCSI, SCTP and ext4 use it), fed piece by
// piece: the checksum of a resumable upload's pieces. It finds what a link or a buffer gets
// wrong, at a fraction of a cryptographic digest's cost; it proves nothing against someone who
// means harm, for which the whole file's SHA-256 is checked. Uses the processor's CRC32
// instruction where it has one.
class Crc32c {
public:
    void add(std::string_view bytes);
    // The checksum of everything added.
    std::uint32_t value() const { return ~state; }
    // value() as 4 bytes, the most significant first, as the checksum goes on the wire.
    std::string bytes() const;

    static std::uint32_t of(std::string_view bytes);

    // The same without the processor's instruction, whatever the processor (for tests).
    static std::uint32_t portable(std::string_view bytes);

private:
    std::uint32_t state = 0xffffffffu;
};
