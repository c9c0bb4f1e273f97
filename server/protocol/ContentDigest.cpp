/*
 * Wraps either an OpenSSL digest context or a Crc32c behind add and finish. finish returns the
 * digest and calls start again, so one object can digest several inputs in turn. A failed OpenSSL
 * step is remembered in failed and makes the next finish return an empty string.
 */
#include "ContentDigest.h"

#include <openssl/evp.h>

ContentDigest::ContentDigest(Algorithm algorithm)
    : algorithm(algorithm), context(EVP_MD_CTX_new()) {
    start();
}

ContentDigest::~ContentDigest() {
    EVP_MD_CTX_free(context);
}

void ContentDigest::start() {
    if (algorithm == Algorithm::Crc32c) {
        checksum = Crc32c();
        failed = false;
        return;
    }
    const EVP_MD* type = algorithm == Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
    // A null context, from a failed allocation, counts as a failure, so later add and finish calls
    // never touch it.
    failed = context == nullptr || EVP_DigestInit_ex(context, type, nullptr) != 1;
}

void ContentDigest::add(std::string_view bytes) {
    if (algorithm == Algorithm::Crc32c) {
        checksum.add(bytes);
        return;
    }
    if (!failed && !bytes.empty() && EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1)
        failed = true;
}

std::string ContentDigest::finish() {
    if (algorithm == Algorithm::Crc32c) {
        std::string digest = checksum.bytes();
        start();
        return digest;
    }
    // The buffer has room for the largest digest and is trimmed to the length OpenSSL writes; on
    // failure that length stays 0 and the result is empty.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (failed ||
        EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
        length = 0;
    digest.resize(length);
    start();
    return digest;
}

std::string ContentDigest::of(std::string_view bytes, Algorithm algorithm) {
    ContentDigest digest(algorithm);
    digest.add(bytes);
    return digest.finish();
}
