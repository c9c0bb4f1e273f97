/*
 * Checks that a SHA-256 computation can be saved after any number of bytes and resumed to give the
 * digest of the whole input. It also checks that a saved state is refused when it is paired with
 * another byte count, or when its length or content has been altered.
 */
#include "ResumableSha256.h"

#include "ContentDigest.h"

#include <gtest/gtest.h>

namespace {

// Fills the bytes from a fixed formula of each index, so the same size always gives the same bytes
// and neighbouring blocks differ.
std::string bytesOf(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at)
        bytes[at] = static_cast<char>((at * 131 + at / 7) & 0xff);
    return bytes;
}

TEST(ResumableSha256Test, TakesUpASavedStateAtAnyPoint) {
    const std::string whole = bytesOf(5000);
    // The splits sit around the 64-byte block: 55 and 63 just under it, 64 on it, 65 just over it,
    // and 128 two blocks in, plus the empty and the whole input, where a saved partial block is
    // most likely to go wrong.
    for (const std::size_t split : {0u, 1u, 55u, 63u, 64u, 65u, 128u, 1000u, 4999u, 5000u}) {
        ResumableSha256 first;
        first.add(std::string_view(whole).substr(0, split));
        EXPECT_EQ(first.size(), split);
        EXPECT_EQ(first.digest(), ContentDigest::of(whole.substr(0, split))) << split;
        // digest() is taken before saved(), so this also checks that taking a digest leaves the
        // running state fit to save and resume.
        const auto second = ResumableSha256::restored(first.saved(), split);
        ASSERT_TRUE(second) << split;
        second->add(std::string_view(whole).substr(split));
        EXPECT_EQ(second->digest(), ContentDigest::of(whole)) << split;
    }
}

TEST(ResumableSha256Test, RefusesAStateOfOtherBytesOrBroken) {
    ResumableSha256 running;
    running.add(bytesOf(1000));
    const std::string saved = running.saved();
    ASSERT_TRUE(ResumableSha256::restored(saved, 1000));

    // Returns a copy of the saved state, its length unchanged, with one bit (0x40) flipped at the
    // given offset.
    const auto changed = [&saved](std::size_t at) {
        std::string other = saved;
        other[at] = static_cast<char>(other[at] ^ 0x40);
        return other;
    };
    const struct {
        const char* what;
        std::string saved;
        std::uint64_t size;
    } cases[] = {
        {"another count of bytes", saved, 999},
        {"another count of bytes, a block further", saved, 1064},
        {"nothing", "", 1000},
        {"cut short", saved.substr(0, saved.size() - 1), 1000},
        {"one byte more", saved + "x", 1000},
        {"the count of bits altered", changed(32), 1000},
        {"the bytes of the open block miscounted", changed(saved.size() - 8), 1000},
        {"another digest's length", changed(saved.size() - 4), 1000},
    };
    // Every case must be refused, including a count one short or one 64-byte block long.
    for (const auto& one : cases)
        EXPECT_FALSE(ResumableSha256::restored(one.saved, one.size)) << one.what;
}

} // namespace
