/*
 * Tests CBase64Codec, which keeps two growable buffers, one of plain bytes and one of base64 text,
 * and fills both on a conversion. Encode and EncodeText take bytes and write the text; Decode and
 * DecodeText take text and write the bytes. Accessors give the data, length and capacity of each
 * side. Known vectors and edge cases fix the exact output, Reset cases fix how capacity grows in
 * blocks of 4096, and a round trip checks the encoder against Boost.Beast's encoder while reusing
 * one encoder and one decoder. Several checks read from the end of the text up to its capacity to
 * prove that stretch stays zeroed.
 */
#include "CBase64Codec.h"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;

namespace {

// Views the characters of text as unsigned bytes, because Encode takes a byte pointer; the viewed
// characters must outlive the call.
const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Checks the length first, so a codec that never allocated, whose PlainData is null, gives an
// empty string instead of building one from a null pointer.
std::string plainOf(const CBase64Codec& codec) {
    if (codec.PlainLength() == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(codec.PlainData()), codec.PlainLength());
}

// Same guard as plainOf, for the text side.
std::string textOf(const CBase64Codec& codec) {
    if (codec.TextLength() == 0)
        return {};
    return std::string(codec.TextData(), codec.TextLength());
}

// Everything from the end of the text to the end of its buffer must be zero: the text is handed
// out as a C string, and a reused buffer must not show the tail of an earlier, longer text.
bool textTailIsZero(const CBase64Codec& codec) {
    // Assumes TextData is non-null; every caller converts or resets the codec first, and that
    // allocates.
    const char* data = codec.TextData();
    return std::all_of(data + codec.TextLength(), data + codec.TextCapacity(),
                       [](char c) { return c == 0; });
}

// One row of the known-pair table: the test name, the plain bytes and the exact text. A
// string_view keeps embedded zero bytes, as the ZeroBytes row needs.
struct KnownPair {
    const char* name;
    std::string_view plain;
    std::string_view text;
};

// The test vectors of RFC 4648 section 10, then the padding cases and the two characters at the
// end of the alphabet, which the letters and digits never reach.
const KnownPair knownPairs[] = {
    {"Empty", ""sv, ""sv},
    {"Rfc_f", "f"sv, "Zg=="sv},
    {"Rfc_fo", "fo"sv, "Zm8="sv},
    {"Rfc_foo", "foo"sv, "Zm9v"sv},
    {"Rfc_foob", "foob"sv, "Zm9vYg=="sv},
    {"Rfc_fooba", "fooba"sv, "Zm9vYmE="sv},
    {"Rfc_foobar", "foobar"sv, "Zm9vYmFy"sv},
    {"OneByte", "a"sv, "YQ=="sv},
    {"TwoBytes", "ab"sv, "YWI="sv},
    {"ThreeBytes", "abc"sv, "YWJj"sv},
    {"ZeroBytes", "\0\0\0"sv, "AAAA"sv},
    {"AllBitsSet", "\xFF\xFF\xFF"sv, "////"sv},
    {"AllPlusSigns", "\xFB\xEF\xBE"sv, "++++"sv},
    {"LastCharsWithPadding", "\xFB\xFF"sv, "+/8="sv},
};

class Base64KnownPairs : public testing::TestWithParam<KnownPair> {};

// Encoding must fill both sides: the text equals the vector and the plain buffer holds the input.
// The strlen check proves that a zero follows straight after the text and that none appears inside
// it.
TEST_P(Base64KnownPairs, EncodesToText) {
    const KnownPair& pair = GetParam();
    CBase64Codec codec;
    codec.Encode(bytesOf(pair.plain), pair.plain.size());
    EXPECT_EQ(textOf(codec), pair.text);
    EXPECT_EQ(plainOf(codec), pair.plain);
    ASSERT_NE(codec.TextData(), nullptr);
    EXPECT_EQ(std::strlen(codec.TextData()), pair.text.size());
}

// Decodes the exact text of each row, so padding and the last two alphabet characters are read
// back as well as written.
TEST_P(Base64KnownPairs, DecodesToPlain) {
    const KnownPair& pair = GetParam();
    CBase64Codec codec;
    codec.Decode(pair.text.data(), pair.text.size());
    EXPECT_EQ(plainOf(codec), pair.plain);
}

// Names each instance by the row's name field, which gtest requires to be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64KnownPairs, testing::ValuesIn(knownPairs),
                         [](const testing::TestParamInfo<KnownPair>& info) {
                             return std::string(info.param.name);
                         });

// EncodeText and DecodeText stop at the first zero, so "ab\0cd" encodes only "ab" and "Zm9v\0YmFy"
// decodes only "foo". An empty string still gives an empty, terminated text.
TEST(Base64CodecZeroTerminated, TakesTheCharactersUpToTheZero) {
    CBase64Codec codec;
    codec.EncodeText("ab\0cd");
    EXPECT_STREQ(codec.TextData(), "YWI=");
    EXPECT_EQ(plainOf(codec), "ab");
    codec.DecodeText("Zm9v\0YmFy");
    EXPECT_EQ(plainOf(codec), "foo");
    codec.EncodeText("");
    EXPECT_STREQ(codec.TextData(), "");
    codec.DecodeText("");
    EXPECT_EQ(codec.PlainLength(), 0u);
}

// With a zero count the codec still allocates one block of 4096 characters, so TextData is an
// empty C string rather than null.
TEST(Base64CodecEncode, NoBytesGiveAnEmptyZeroTerminatedText) {
    CBase64Codec codec;
    const std::uint8_t unused = 'x';
    codec.Encode(&unused, 0);
    ASSERT_NE(codec.TextData(), nullptr);
    EXPECT_STREQ(codec.TextData(), "");
    EXPECT_EQ(codec.TextLength(), 0u);
    EXPECT_EQ(codec.PlainLength(), 0u);
    EXPECT_EQ(codec.TextCapacity(), 4096u);
}

// 3000 bytes make 3000 / 3 * 4 = 4000 characters. The text buffer is expected at 8192 even though
// 4000 characters and a terminator would fit in 4096, while the plain side needs only one
// 4096-byte block.
TEST(Base64CodecEncode, ThreeThousandBytesFillEightKilobytesOfText) {
    const std::vector<std::uint8_t> bytes(3000, 0x5A);
    CBase64Codec codec;
    codec.Encode(bytes.data(), bytes.size());
    EXPECT_EQ(codec.TextLength(), 4000u);
    EXPECT_EQ(codec.TextCapacity(), 8192u);
    EXPECT_EQ(codec.PlainCapacity(), 4096u);
    EXPECT_EQ(std::strlen(codec.TextData()), 4000u);
    EXPECT_TRUE(textTailIsZero(codec));
}

// A later, smaller conversion reuses the same text buffer without shrinking it. It must zero the
// 3996 characters left over from the earlier 4000-character text, and textTailIsZero checks every
// byte up to the capacity.
TEST(Base64CodecEncode, SmallerTextAfterLargerKeepsTheBufferAndLeavesNoTail) {
    const std::vector<std::uint8_t> large(3000, 0x5A);
    CBase64Codec codec;
    codec.Encode(large.data(), large.size());
    const char* buffer = codec.TextData();

    codec.EncodeText("ab");
    EXPECT_EQ(codec.TextData(), buffer);
    EXPECT_EQ(codec.TextCapacity(), 8192u);
    EXPECT_EQ(codec.PlainCapacity(), 4096u);
    EXPECT_STREQ(codec.TextData(), "YWI=");
    EXPECT_TRUE(textTailIsZero(codec));
    EXPECT_EQ(plainOf(codec), "ab");
}

// EncodeText and DecodeText ignore a null string: both buffers keep their addresses and their
// contents from the previous conversion.
TEST(Base64CodecNullInput, LeavesBothBuffersUntouched) {
    CBase64Codec codec;
    codec.EncodeText("abc");
    const char* text = codec.TextData();
    const std::uint8_t* plain = codec.PlainData();

    codec.EncodeText(nullptr);
    codec.DecodeText(nullptr);

    EXPECT_EQ(codec.TextData(), text);
    EXPECT_EQ(codec.PlainData(), plain);
    EXPECT_EQ(textOf(codec), "YWJj");
    EXPECT_EQ(plainOf(codec), "abc");
}

// On a fresh codec a null string allocates nothing, so both data pointers stay null and every
// length and capacity stays zero.
TEST(Base64CodecNullInput, FreshCodecStaysEmpty) {
    CBase64Codec codec;
    codec.EncodeText(nullptr);
    codec.DecodeText(nullptr);
    EXPECT_EQ(codec.TextData(), nullptr);
    EXPECT_EQ(codec.PlainData(), nullptr);
    EXPECT_EQ(codec.TextLength(), 0u);
    EXPECT_EQ(codec.PlainLength(), 0u);
    EXPECT_EQ(codec.TextCapacity(), 0u);
    EXPECT_EQ(codec.PlainCapacity(), 0u);
}

// A text with white space, stray padding, short groups or characters outside the alphabet, and the
// bytes it must decode to.
struct DecodeCase {
    const char* name;
    std::string_view text;
    std::string_view plain;
};

// Short groups follow from six bits per character. "YWI" carries 18 bits, enough for two whole
// bytes; "YQ" carries 12 bits, enough for one; a lone trailing "Y" carries 6 bits, too few for a
// byte, so it is dropped. The byte 0xD9 differs from 'Y' only in its eighth bit and is expected to
// decode as 'Y'.
const DecodeCase decodeCases[] = {
    {"WhiteSpaceInsideAndAfter", "YW Jj\n"sv, "abc"sv},
    {"EveryWhiteSpaceByte", "\aZm\b9v\tY\nm\vF\fy\r "sv, "foobar"sv},
    {"ShortLastGroupOfThree", "YWI"sv, "ab"sv},
    {"ShortLastGroupOfTwo", "YQ"sv, "a"sv},
    {"SingleLeftoverCharacter", "YWJjY"sv, "abc"sv},
    {"EighthBitSetOnALetter", "\xD9WJj"sv, "abc"sv},
    // Four padding characters would otherwise shrink the output by one byte, and on an empty
    // output wrap its length around.
    {"OnlyPadding", "===="sv, ""sv},
    {"PaddingGroupBetweenGroups", "YWJj====YWJj"sv, "abcabc"sv},
    {"PaddingGroupAfterPaddedGroup", "YQ======"sv, "a"sv},
    // Characters outside the alphabet are dropped, so the groups around them stay aligned.
    {"ForeignCharacterInsideGroup", "YW*Jj"sv, "abc"sv},
    {"ForeignCharacterEverywhere", "Y!W@J#j$"sv, "abc"sv},
    {"UrlSafeCharactersAreForeign", "-_YWJj"sv, "abc"sv},
    {"ZeroByteIsForeign", "YW\0Jj"sv, "abc"sv},
    {"HighBytesOutsideAlphabet", "\x80YW\xFFJj\xAD"sv, "abc"sv},
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesThePlainBytes) {
    const DecodeCase& c = GetParam();
    CBase64Codec codec;
    codec.Decode(c.text.data(), c.text.size());
    EXPECT_EQ(plainOf(codec), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Decode, testing::ValuesIn(decodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.name);
                         });

// Decoding stores the text it read without its white space, so "YW Jj\n" is kept as the four
// characters "YWJj".
TEST(Base64CodecDecode, KeepsTheTextWithoutWhiteSpace) {
    CBase64Codec codec;
    codec.DecodeText("YW Jj\n");
    EXPECT_STREQ(codec.TextData(), "YWJj");
    EXPECT_EQ(codec.TextLength(), 4u);
}

// The size passed to ResetText and ResetPlain, and the capacity expected afterwards.
struct ResetCase {
    std::size_t size;
    std::size_t capacity;
};

// Every case fits capacity = (size / 4096 + 1) * 4096, so an exact multiple still gets one more
// block: 4096 gives 8192, and 10000 gives (2 + 1) * 4096 = 12288. Both buffers must come back with
// zero length and be zeroed up to their full capacity.
TEST(Base64CodecReset, RoundsUpToWholeBlocksAboveTheSizeAndClears) {
    const ResetCase cases[] = {
        {0, 4096}, {1, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}, {10000, 12288},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.size);
        CBase64Codec codec;
        codec.ResetText(c.size);
        codec.ResetPlain(c.size);
        EXPECT_EQ(codec.TextCapacity(), c.capacity);
        EXPECT_EQ(codec.PlainCapacity(), c.capacity);
        EXPECT_EQ(codec.TextLength(), 0u);
        EXPECT_EQ(codec.PlainLength(), 0u);
        EXPECT_TRUE(textTailIsZero(codec));
        EXPECT_TRUE(std::all_of(codec.PlainData(), codec.PlainData() + codec.PlainCapacity(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// A later, smaller reset keeps the larger buffer: 10000 gives 12288, and a reset to 10 afterwards
// leaves it at 12288.
TEST(Base64CodecReset, NeverShrinks) {
    CBase64Codec codec;
    codec.ResetPlain(10000);
    codec.ResetPlain(10);
    EXPECT_EQ(codec.PlainCapacity(), 12288u);
}

// A size whose round-up to a block would pass the largest size_t must throw std::length_error. max
// - 4095 is the smallest such ResetPlain size, since its next block boundary lies one past the
// maximum. The Encode count is far larger than the four bytes behind the pointer, so the codec
// must throw before reading any input. After all three throws the earlier "abc" text and bytes are
// still in place.
TEST(Base64CodecReset, RefusesSizesThatWouldOverflow) {
    CBase64Codec codec;
    codec.EncodeText("abc");
    constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
    EXPECT_THROW(codec.ResetText(huge), std::length_error);
    EXPECT_THROW(codec.ResetPlain(huge - 4095), std::length_error);
    EXPECT_THROW(codec.Encode(bytesOf("abc"), huge / 2 + 1), std::length_error);
    EXPECT_EQ(textOf(codec), "YWJj");
    EXPECT_EQ(plainOf(codec), "abc");
}

// IsSpace must accept 7 through 13 and 32. It must reject the neighbours 6, 14, 31 and 33, as well
// as zero, a letter and 0x89, which has its high bit set.
TEST(Base64CodecIsSpace, AcceptsControlWhiteSpaceAndBlankOnly) {
    const struct {
        std::uint8_t byte;
        bool space;
    } cases[] = {
        {7, true},   {8, true},   {9, true},   {10, true},   {11, true},
        {12, true},  {13, true},  {32, true},  {0, false},   {6, false},
        {14, false}, {31, false}, {33, false}, {'A', false}, {0x89, false},
    };
    const CBase64Codec codec;
    for (const auto& c : cases)
        EXPECT_EQ(codec.IsSpace(c.byte), c.space) << "byte " << int(c.byte);
}

// Sizes run through every remainder modulo three several times, then up to ten thousand bytes
// in uneven steps. Both codecs are reused across sizes in shuffled order, so that a buffer left
// over from a larger conversion would show in a smaller one.
TEST(Base64CodecRoundTrip, MatchesAnIndependentEncoderAndDecodesBack) {
    // The fixed seed makes the sizes, their order and the bytes the same on every run.
    std::mt19937 random(20240611u);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 64; ++size)
        sizes.push_back(size);
    // Steps of 97 give 65, 162 and so on up to 9959, so 10000 is added afterwards to make sure the
    // largest size is present.
    for (std::size_t size = 65; size <= 10000; size += 97)
        sizes.push_back(size);
    sizes.push_back(10000);
    std::shuffle(sizes.begin(), sizes.end(), random);

    std::vector<std::vector<std::uint8_t>> inputs;
    std::vector<std::uint8_t> everyValue(512);
    for (std::size_t i = 0; i < everyValue.size(); ++i)
        everyValue[i] = static_cast<std::uint8_t>(i < 256 ? i : 511 - i);
    inputs.push_back(everyValue);
    std::uniform_int_distribution<int> byteValue(0, 255);
    for (std::size_t size : sizes) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(byteValue(random));
        inputs.push_back(std::move(bytes));
    }

    CBase64Codec encoder;
    CBase64Codec decoder;
    for (const auto& bytes : inputs) {
        SCOPED_TRACE(bytes.size());
        // encoded_size gives the padded length, 4 * ceil(n / 3), and resize keeps only the count
        // that encode reports writing.
        std::string expected(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
        expected.resize(
            boost::beast::detail::base64::encode(expected.data(), bytes.data(), bytes.size()));

        encoder.Encode(bytes.data(), bytes.size());
        ASSERT_EQ(textOf(encoder), expected);
        ASSERT_EQ(std::strlen(encoder.TextData()), expected.size());
        ASSERT_TRUE(textTailIsZero(encoder));

        // Decoding the encoder's own text must restore exactly the original count and bytes, the
        // empty input included.
        decoder.Decode(encoder.TextData(), encoder.TextLength());
        ASSERT_EQ(decoder.PlainLength(), bytes.size());
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), decoder.PlainData()));
    }
}

} // namespace
