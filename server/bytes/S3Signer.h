#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Signs S3 requests with AWS Signature Version 4 (HMAC-SHA256 over a canonical form of the
// request), as the store checks them.
class S3Signer final {
public:
    struct Header {
        std::string name; // in any case; signed in lower case
        std::string value;
    };

    S3Signer(std::string accessKey, std::string secretKey, std::string region);

    // The Authorization header's value for a request. `path` is the request path as sent (each
    // segment already encoded with uriEncode), `query` the query string as sent (pairs already
    // encoded, in any order), `headers` every header to sign (Host, X-Amz-Date and
    // X-Amz-Content-Sha256 among them), `payloadHash` the value of X-Amz-Content-Sha256, and
    // `amzDate` the value of X-Amz-Date (YYYYMMDD'T'HHMMSS'Z').
    std::string authorization(std::string_view method, std::string_view path,
                              std::string_view query, const std::vector<Header>& headers,
                              std::string_view payloadHash, std::string_view amzDate) const;

    // The SHA-256 of `bytes` in lower-case hexadecimal.
    static std::string sha256Hex(std::string_view bytes);
    // Percent-encodes everything but A-Z, a-z, 0-9, '-', '.', '_', '~' (and '/' when kept),
    // as the canonical request wants it; what is sent must be encoded the same way.
    static std::string uriEncode(std::string_view text, bool keepSlash);

private:
    std::string accessKey;
    std::string secretKey;
    std::string region;
};
