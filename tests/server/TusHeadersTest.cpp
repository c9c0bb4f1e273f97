/*
 * Tests the parsers and writers of tus header values without a server: decimal sizes,
 * Upload-Metadata, Upload-Checksum, a SHA-256 given in hex, and HTTP dates for expiry. Each test
 * is a table of inputs with expected results, and the input is echoed on a failure. Metadata is
 * also written and read back.
 */
#include "TusHeaders.h"

#include <gtest/gtest.h>

namespace {

using Metadata = std::map<std::string, std::string>;

// Only plain decimal digits up to 9223372036854775807, the largest signed 64-bit value, are read.
// 9223372036854775808 is refused though it fits in an unsigned 64 bits, and 18446744073709551616
// does not fit at all.
TEST(TusHeadersTest, ReadsSizesOfDigitsOnly) {
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"2147483648", 2147483648u},
        {"9223372036854775807", 9223372036854775807u},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(tus::sizeOf(value), expected) << '"' << value << '"';
}

// Entries are comma-separated keys, each optionally followed by one space and a padded base64
// value in the original alphabet. Refused: a repeated key, a foreign character or '_', an extra
// '=', a length not a multiple of four, two spaces, and an empty entry at either end.
TEST(TusHeadersTest, ReadsMetadataAndRefusesWhatItCannotTrust) {
    const std::pair<std::string_view, std::optional<Metadata>> cases[] = {
        {"", Metadata{}},
        {"filename SU1HXzAwMDEuanBn", Metadata{{"filename", "IMG_0001.jpg"}}},
        // A key alone has an empty value; spaces after the commas are allowed.
        {"filename SU1HXzAwMDEuanBn, privacy cHVibGlj,is_confidential",
         Metadata{{"filename", "IMG_0001.jpg"}, {"privacy", "public"}, {"is_confidential", ""}}},
        // Any bytes in a value: quotes, CR LF, backslash, invalid UTF-8.
        {"filename ImFcDQr/LmpwZw==", Metadata{{"filename", std::string("\"a\\\r\n\xff.jpg")}}},
        {"filename SU1HXzAwMDEuanBn,filename SU1HXzAwMDEuanBn", std::nullopt},
        {"filename SU1HXzAwMDEuanBn!", std::nullopt},
        {"filename SU1HXzAwMDEuanBn=", std::nullopt},
        {"filename SU1HXzAwMDEuanB", std::nullopt},
        {"filename  SU1HXzAwMDEuanBn", std::nullopt},
        {"filename SU1H_zAw", std::nullopt},
        {",privacy cHVibGlj", std::nullopt},
        {"privacy cHVibGlj,", std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(tus::metadataOf(value), expected) << '"' << value << '"';

    // metadataText and metadataOf are inverses here, even for a value of arbitrary bytes and for
    // an empty one.
    const Metadata metadata{{"filename", "\"a\\\r\n\xff.jpg"}, {"privacy", "private"}, {"x", ""}};
    EXPECT_EQ(tus::metadataOf(tus::metadataText(metadata)), metadata);
}

// A known lowercase name with a digest of the wrong size, or with none, is Malformed; an unknown
// or upper-case name is Unsupported. Four base64 characters carry three bytes, one short of a
// CRC-32C.
TEST(TusHeadersTest, ReadsChecksumsOfTheTwoAlgorithmsOnly) {
    using Reading = tus::ChecksumReading;
    using Algorithm = ContentDigest::Algorithm;
    // SHA-1, SHA-256 and CRC-32C of "abc".
    const std::string sha1 = ContentDigest::of("abc", Algorithm::Sha1);
    const std::string sha256 = ContentDigest::of("abc", Algorithm::Sha256);
    struct Case {
        std::string_view value;
        Reading reading;
        Algorithm algorithm;
        std::string digest;
    };
    const Case cases[] = {
        {"sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", Reading::Read, Algorithm::Sha1, sha1},
        {"sha256 ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", Reading::Read, Algorithm::Sha256,
         sha256},
        {"crc32c Nks/tw==", Reading::Read, Algorithm::Crc32c, std::string("\x36\x4b\x3f\xb7", 4)},
        {"crc32c Nks/", Reading::Malformed, Algorithm::Sha256, {}},
        {"md5 kAFQmDzST7DWlj99KOF/cg==", Reading::Unsupported, Algorithm::Sha256, {}},
        {"SHA1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", Reading::Unsupported, Algorithm::Sha256, {}},
        // The SHA-1's digest named as SHA-256: the wrong length.
        {"sha256 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", Reading::Malformed, Algorithm::Sha256, {}},
        {"sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0", Reading::Malformed, Algorithm::Sha256, {}},
        {"sha1", Reading::Malformed, Algorithm::Sha256, {}},
        {"", Reading::Malformed, Algorithm::Sha256, {}},
    };
    // The algorithm and digest are compared only for values that were Read; the Algorithm column
    // of the other rows is not used.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.value);
        tus::Checksum checksum;
        ASSERT_EQ(tus::checksumOf(test.value, checksum), test.reading);
        if (test.reading != Reading::Read)
            continue;
        EXPECT_EQ(checksum.algorithm, test.algorithm);
        EXPECT_EQ(checksum.digest, test.digest);
    }
}

// Exactly 64 hex digits in either case give the 32-byte digest; any other length or a non-hex
// digit gives nothing.
TEST(TusHeadersTest, ReadsASha256InHexadecimal) {
    const std::string abc = ContentDigest::of("abc");
    EXPECT_EQ(tus::sha256OfHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
              abc);
    EXPECT_EQ(tus::sha256OfHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
              abc);
    for (const std::string_view bad :
         {"", "ba7816bf", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015adff",
          "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})
        EXPECT_FALSE(tus::sha256OfHex(bad)) << bad;
}

// Seconds since the epoch in the fixed-length HTTP date form, always GMT; the second value is the
// uploads tests' start time plus a day.
TEST(TusHeadersTest, WritesExpiryAsAnHttpDate) {
    EXPECT_EQ(tus::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(tus::httpDate(1'700'000'000 + 24 * 3600), "Wed, 15 Nov 2023 22:13:20 GMT");
}

} // namespace
