#pragma once

#include "ContentDigest.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The header values of resumable uploads (tus 1.0.0) as the service reads and writes them.
// Every reader takes the value exactly as it came and refuses anything it does not fully
// understand: nothing is guessed from a malformed value.
namespace tus {

inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view extensions = "creation,expiration,checksum,termination";
inline constexpr std::string_view checksumAlgorithms = "sha1,sha256,crc32c";
inline constexpr std::string_view offsetContentType = "application/offset+octet-stream";

// Upload-Length and Upload-Offset: decimal digits only, no sign, no space, at most 2^63 - 1.
// Base64 (the standard alphabet, padded) of any bytes; nothing unless the whole text is that.
std::optional<std::string> fromBase64(std::string_view text);

std::optional<std::uint64_t> sizeOf(std::string_view value);

// Upload-Metadata: comma-separated pairs of a key and its value in Base64, or a key alone
// for an empty value. Nothing when a key is empty, repeated or holds a space or comma, or a
// value is not Base64 (padded, the standard alphabet).
std::optional<std::map<std::string, std::string>> metadataOf(std::string_view value);
// The same pairs written as that header holds them, keys in order.
std::string metadataText(const std::map<std::string, std::string>& metadata);

// Upload-Checksum: an algorithm's name, one space, and the digest in Base64.
struct Checksum {
    ContentDigest::Algorithm algorithm = ContentDigest::Algorithm::Sha256;
    std::string digest; // raw bytes, of the algorithm's length
};
enum class ChecksumReading { Read, Unsupported, Malformed };
ChecksumReading checksumOf(std::string_view value, Checksum& checksum);

// A SHA-256 given as 64 hexadecimal digits (either case), as 32 bytes.
std::optional<std::string> sha256OfHex(std::string_view hex);

// An HTTP-date (RFC 9110, IMF-fixdate) for seconds since the epoch, as Upload-Expires holds.
std::string httpDate(std::int64_t seconds);

} // namespace tus
