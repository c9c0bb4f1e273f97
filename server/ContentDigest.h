#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// A SHA-1 or SHA-256 of bytes fed piece by piece, through OpenSSL (which uses the processor's
// SHA instructions where it has them).
class ContentDigest {
public:
    enum class Algorithm { Sha1, Sha256 };

    explicit ContentDigest(Algorithm algorithm = Algorithm::Sha256);
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    void add(std::string_view bytes);
    // The digest of everything added, as raw bytes (20 or 32), and starts again. Empty when
    // OpenSSL failed.
    std::string finish();

    // The digest of `bytes` at once.
    static std::string of(std::string_view bytes, Algorithm algorithm = Algorithm::Sha256);

private:
    void start();

    Algorithm algorithm;
    evp_md_ctx_st* context;
    bool failed = false;
};
