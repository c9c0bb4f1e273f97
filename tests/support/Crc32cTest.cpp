#include "Crc32c.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

std::string repeated(std::size_t count, char byte) {
    return std::string(count, byte);
}

std::string ascending(std::size_t count) {
    std::string bytes;
    for (std::size_t index = 0; index < count; ++index)
        bytes.push_back(static_cast<char>(index));
    return bytes;
}

// Published check values: the common "123456789" check, and those of RFC 3720 (iSCSI), B.4.
TEST(Crc32cTest, GivesThePublishedCheckValues) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xe3069283u},
        {repeated(32, '\0'), 0x8a9136aau},
        {repeated(32, '\xff'), 0x62a8ab43u},
        {ascending(32), 0x46dd794eu},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(Crc32c::of(bytes), expected) << bytes.size() << " bytes";
        EXPECT_EQ(Crc32c::portable(bytes), expected) << bytes.size() << " bytes";
    }
    Crc32c check;
    check.add("123456789");
    EXPECT_EQ(check.bytes(), std::string("\xe3\x06\x92\x83", 4));
}

// Fed in pieces of any size, at any alignment, it gives what the whole gives, and what the
// portable way gives.
TEST(Crc32cTest, GivesTheSameWhateverThePieces) {
    std::mt19937 random(7);
    std::string bytes(100003, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    const std::uint32_t whole = Crc32c::portable(bytes);
    EXPECT_EQ(Crc32c::of(bytes), whole);
    for (const std::size_t pieceSize : {1u, 3u, 7u, 8u, 9u, 4096u, 12289u, 65537u}) {
        Crc32c pieces;
        for (std::size_t at = 0; at < bytes.size(); at += pieceSize)
            pieces.add(std::string_view(bytes).substr(at, pieceSize));
        EXPECT_EQ(pieces.value(), whole) << "pieces of " << pieceSize;
    }
    // One bit changed anywhere changes the checksum.
    bytes[50001] ^= 0x10;
    EXPECT_NE(Crc32c::of(bytes), whole);
}

} // namespace
