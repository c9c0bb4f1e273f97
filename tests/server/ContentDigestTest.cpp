/*
 * Checks ContentDigest against published digests for SHA-256 and SHA-1, both through the one-shot
 * of() and through an instance fed with add() in pieces and read with finish(). It then adds the
 * whole input again to the same instance and expects the same digest, which shows that finish()
 * leaves the instance ready for new input. hexOf turns the raw digest bytes into lowercase hex so
 * they compare with the expected strings.
 */
#include "ContentDigest.h"

#include <gtest/gtest.h>

namespace {

std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        // Each byte becomes two digits, high nibble first; for example 0xab gives "a" then "b".
        // The cast to unsigned char keeps bytes above 0x7f from sign-extending before the shift.
        hex.push_back(digits[(static_cast<unsigned char>(byte) >> 4) & 0xf]);
        hex.push_back(digits[static_cast<unsigned char>(byte) & 0xf]);
    }
    return hex;
}

using Algorithm = ContentDigest::Algorithm;

TEST(ContentDigestTest, GivesTheKnownDigestsWhetherFedWholeOrInPieces) {
    struct Case {
        Algorithm algorithm;
        std::string input;
        const char* expected;
    };
    const std::string million(1'000'000, 'a');
    const Case cases[] = {
        {Algorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Algorithm::Sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Algorithm::Sha256, million,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {Algorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Algorithm::Sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        EXPECT_EQ(hexOf(ContentDigest::of(test.input, test.algorithm)), test.expected);
        ContentDigest pieces(test.algorithm);
        // 65,537 is odd, so the million-byte input splits into 15 full pieces and a shorter last
        // one, and no boundary falls on a 64-byte block. An empty input adds nothing, so finish()
        // alone must give the empty digest.
        for (std::size_t at = 0; at < test.input.size(); at += 65'537)
            pieces.add(std::string_view(test.input).substr(at, 65'537));
        EXPECT_EQ(hexOf(pieces.finish()), test.expected);
        // finish() starts again.
        pieces.add(test.input);
        EXPECT_EQ(hexOf(pieces.finish()), test.expected);
    }
}

} // namespace
