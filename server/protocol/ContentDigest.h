#pragma once

#include "Crc32c.h"

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// A SHA-1 or SHA-256 of bytes fed piece by piece, through OpenSSL (which uses the processor's
// SHA instructions where it has them); or their CRC-32C, the cheap checksum for pieces of an
// upload.
class ContentDigest {
public:
    enum class Algorithm { Sha1, Sha256, Crc32c };

    explicit ContentDigest(Algorithm algorithm = Algorithm::Sha256);
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    void add(std::string_view bytes);
    // The digest of everything added, as raw bytes (20, 32, or 4 with the most significant
    // first), and starts again. Empty when OpenSSL failed.
    std::string finish();

    // The digest of `bytes` at once.
    static std::string of(std::string_view bytes, Algorithm algorithm = Algorithm::Sha256);

private:
    void start();

    Algorithm algorithm;
    evp_md_ctx_st* context;
    Crc32c checksum;
    bool failed = false;
};
