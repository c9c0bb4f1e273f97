/*
 * Reads and writes the values of tus upload headers: Base64 through libsodium's original padded
 * alphabet, decimal sizes, the metadata list, checksums, hexadecimal SHA-256 and HTTP dates. Each
 * reader returns nothing, or Malformed or Unsupported, unless the whole text reads. metadataOf
 * decodes each value with fromBase64, and metadataText writes the pairs back with toBase64.
 * checksumOf also decodes its digest with fromBase64.
 */
#include "TusHeaders.h"

#include <ctime>
#include <sodium.h>

namespace tus {

namespace {

// The encoded length from libsodium counts a terminating NUL, so 3 bytes need 5 characters and 4
// remain after the resize.
std::string toBase64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

} // namespace

// Passing no characters to ignore and requiring end to reach the text's end refuses embedded
// spaces and trailing characters, not only bad padding.
std::optional<std::string> fromBase64(std::string_view text) {
    // Each 4 characters give at most 3 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::optional<std::uint64_t> sizeOf(std::string_view value) {
    constexpr std::uint64_t largest = (std::uint64_t{1} << 63) - 1;
    // Nineteen digits at most keep size * 10 + digit below 2^64, so the loop cannot wrap. A
    // 19-digit value above 2^63 - 1, such as 9300000000000000000, is then refused by the check
    // below.
    if (value.empty() || value.size() > 19)
        return std::nullopt;
    std::uint64_t size = 0;
    for (const char digit : value) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (size > largest)
        return std::nullopt;
    return size;
}

std::optional<std::map<std::string, std::string>> metadataOf(std::string_view value) {
    std::map<std::string, std::string> metadata;
    if (value.empty())
        return metadata;
    // Each pass takes the text up to the next comma. A trailing or doubled comma leaves an empty
    // pair, whose empty key refuses the whole value.
    for (;;) {
        const std::size_t comma = value.find(',');
        std::string_view pair = value.substr(0, comma);
        // The list may have spaces after each comma, and around the whole value.
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        // The key ends at the first space and the value is everything after it. In "a b c" the
        // value "b c" fails as Base64, and a tab inside the key is refused below.
        const std::size_t space = pair.find(' ');
        const std::string_view key = pair.substr(0, space);
        if (key.empty() || key.find('\t') != std::string_view::npos)
            return std::nullopt;
        std::string decoded;
        if (space != std::string_view::npos) {
            auto bytes = fromBase64(pair.substr(space + 1));
            if (!bytes)
                return std::nullopt;
            decoded = std::move(*bytes);
        }
        // A repeated key fails emplace and refuses the whole list, not just the second pair.
        if (!metadata.emplace(key, std::move(decoded)).second)
            return std::nullopt;
        if (comma == std::string_view::npos)
            return metadata;
        value.remove_prefix(comma + 1);
    }
}

// The map gives keys in sorted order. An empty value is written as the key alone, which metadataOf
// reads back as an empty value.
std::string metadataText(const std::map<std::string, std::string>& metadata) {
    std::string text;
    for (const auto& [key, value] : metadata) {
        if (!text.empty())
            text.push_back(',');
        text.append(key);
        if (!value.empty())
            text.append(" ").append(toBase64(value));
    }
    return text;
}

// The algorithm is set before the digest is checked, so on Malformed the checksum may hold the new
// algorithm with its old digest.
ChecksumReading checksumOf(std::string_view value, Checksum& checksum) {
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos)
        return ChecksumReading::Malformed;
    const std::string_view name = value.substr(0, space);
    std::size_t length = 0;
    if (name == "sha1") {
        checksum.algorithm = ContentDigest::Algorithm::Sha1;
        length = 20;
    } else if (name == "sha256") {
        checksum.algorithm = ContentDigest::Algorithm::Sha256;
        length = 32;
    } else if (name == "crc32c") {
        checksum.algorithm = ContentDigest::Algorithm::Crc32c;
        length = 4;
    } else {
        return ChecksumReading::Unsupported;
    }
    auto digest = fromBase64(value.substr(space + 1));
    if (!digest || digest->size() != length)
        return ChecksumReading::Malformed;
    checksum.digest = std::move(*digest);
    return ChecksumReading::Read;
}

// Each pair of digits becomes one byte, high digit first: "ff" gives 255 and "0A" gives 10.
std::optional<std::string> sha256OfHex(std::string_view hex) {
    if (hex.size() != 64)
        return std::nullopt;
    const auto digit = [](char character) -> int {
        if (character >= '0' && character <= '9')
            return character - '0';
        if (character >= 'a' && character <= 'f')
            return character - 'a' + 10;
        if (character >= 'A' && character <= 'F')
            return character - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const int high = digit(hex[at]);
        const int low = digit(hex[at + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::string httpDate(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    const std::size_t length =
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text, length);
}

} // namespace tus
