/*
 * Builds Signature Version 4 Authorization values with OpenSSL. authorization forms a canonical
 * request from the method, path, sorted query, lowered and sorted headers and payload hash. It
 * hashes that into a string to sign under a day/region/s3 scope, and signs it with a key derived
 * from the secret by a chain of HMAC-SHA256 steps. Path and query are used as given, so callers
 * encode them first with uriEncode; sha256Hex gives the payload hash.
 */
#include "S3Signer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t index = 0; index < size; ++index) {
        // Example: byte 0x3c gives '3' then 'c'.
        text += hexDigits[bytes[index] >> 4];
        text += hexDigits[bytes[index] & 0x0f];
    }
    return text;
}

std::string hmac(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // For SHA-256, size comes back as 32, which is how many of the buffer's bytes make the result.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
         &size);
    return {reinterpret_cast<const char*>(digest.data()), size};
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A header's value as signed: blanks trimmed at both ends, runs of blanks inside made one.
std::string trimmedValue(std::string_view value) {
    std::string text;
    bool blank = false;
    // Example: "  a \t b " becomes "a b". Blanks before any text are dropped, a run of blanks
    // becomes one space only when another character follows, and so trailing blanks are never
    // written.
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            blank = !text.empty();
            continue;
        }
        if (blank)
            text += ' ';
        blank = false;
        text += c;
    }
    return text;
}

// The query's name=value pairs sorted by name, then value; a name without '=' gets an empty
// value.
std::string canonicalQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Empty pairs, such as the one between "&&", are skipped.
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        if (pair.empty())
            continue;
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(std::string(pair), std::string());
        else
            pairs.emplace_back(std::string(pair.substr(0, equals)),
                               std::string(pair.substr(equals + 1)));
    }
    // Sorting pairs orders by name, then by value. Example: "uploads&b=2&a=1" becomes
    // "a=1&b=2&uploads=".
    std::sort(pairs.begin(), pairs.end());
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty())
            text += '&';
        text += name;
        text += '=';
        text += value;
    }
    return text;
}

} // namespace

S3Signer::S3Signer(std::string accessKey, std::string secretKey, std::string region)
    : accessKey(std::move(accessKey)), secretKey(std::move(secretKey)), region(std::move(region)) {}

std::string S3Signer::sha256Hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return hex(digest.data(), digest.size());
}

std::string S3Signer::uriEncode(std::string_view text, bool keepSlash) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only letters, digits and "-._~" stay as they are. Example: a space becomes %20, and "/"
        // becomes %2F unless keepSlash is set.
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
            (keepSlash && c == '/')) {
            encoded += c;
        } else {
            encoded += '%';
            // hexDigits is lowercase, so each digit is raised to the capital form that
            // percent-encoding here uses.
            encoded += static_cast<char>(std::toupper(hexDigits[byte >> 4]));
            encoded += static_cast<char>(std::toupper(hexDigits[byte & 0x0f]));
        }
    }
    return encoded;
}

std::string S3Signer::authorization(std::string_view method, std::string_view path,
                                    std::string_view query, const std::vector<Header>& headers,
                                    std::string_view payloadHash, std::string_view amzDate) const {
    std::vector<std::pair<std::string, std::string>> signedHeaders;
    signedHeaders.reserve(headers.size());
    for (const auto& header : headers)
        signedHeaders.emplace_back(lowerCase(header.name), trimmedValue(header.value));
    // Lowering and sorting make the signed order independent of how the caller wrote or ordered
    // the headers; duplicate names stay as separate lines.
    std::sort(signedHeaders.begin(), signedHeaders.end());

    std::string names;
    std::string canonical;
    canonical.append(method).append("\n");
    // An empty path is signed as the root.
    canonical.append(path.empty() ? "/" : path).append("\n");
    canonical.append(canonicalQuery(query)).append("\n");
    for (const auto& [name, value] : signedHeaders) {
        canonical.append(name).append(":").append(value).append("\n");
        if (!names.empty())
            names += ';';
        names += name;
    }
    // The empty line closes the header block. The request thus runs: method, path, query, header
    // lines, empty line, names, payload hash.
    canonical.append("\n").append(names).append("\n").append(payloadHash);

    // The first eight characters of the date stamp are its day, used both in the scope and as the
    // first key step.
    const std::string_view day = amzDate.substr(0, 8);
    const std::string scope = std::string(day) + "/" + region + "/s3/aws4_request";
    const std::string toSign =
        "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + sha256Hex(canonical);

    // Each HMAC is keyed with the previous result, so the signing key depends on the secret, day,
    // region and service. It is derived anew on every call.
    std::string key = hmac("AWS4" + secretKey, day);
    key = hmac(key, region);
    key = hmac(key, "s3");
    key = hmac(key, "aws4_request");
    const std::string signature = hmac(key, toSign);

    return "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope + ",SignedHeaders=" + names +
           ",Signature=" +
           hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}
