// The context of OpenSSL's SHA-256 is a plain structure that can be saved and taken up again;
// the EVP interface hides its state. These functions are deprecated in OpenSSL 3 but kept,
// and they use the processor's SHA instructions as EVP does.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ResumableSha256.h"

#include <array>
#include <cstring>
#include <openssl/sha.h>

namespace {

constexpr std::size_t wordSize = 4;
constexpr std::size_t dataSize = sizeof(SHA256_CTX::data);
// h[8], Nl, Nh, then the unhashed block's bytes, then num and md_len.
constexpr std::size_t savedSize = 10 * wordSize + dataSize + 2 * wordSize;
static_assert(dataSize == SHA256_CBLOCK);

void putWord(std::string& out, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((word >> shift) & 0xff));
}

std::uint32_t wordAt(std::string_view in, std::size_t at) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < wordSize; ++i)
        word |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return word;
}

} // namespace

ResumableSha256::ResumableSha256() : context(std::make_unique<SHA256_CTX>()) {
    SHA256_Init(context.get());
}

ResumableSha256::~ResumableSha256() = default;

void ResumableSha256::add(std::string_view bytes) {
    if (!bytes.empty())
        SHA256_Update(context.get(), bytes.data(), bytes.size());
}

std::uint64_t ResumableSha256::size() const {
    return ((static_cast<std::uint64_t>(context->Nh) << 32) | context->Nl) / 8;
}

std::string ResumableSha256::digest() const {
    SHA256_CTX copy = *context;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256_Final(digest.data(), &copy);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string ResumableSha256::saved() const {
    std::string out;
    out.reserve(savedSize);
    for (const SHA_LONG word : context->h)
        putWord(out, word);
    putWord(out, context->Nl);
    putWord(out, context->Nh);
    out.append(reinterpret_cast<const char*>(context->data), dataSize);
    putWord(out, context->num);
    putWord(out, context->md_len);
    return out;
}

std::unique_ptr<ResumableSha256> ResumableSha256::restored(std::string_view saved,
                                                           std::uint64_t size) {
    if (saved.size() != savedSize || size > (std::uint64_t{1} << 60))
        return nullptr;
    auto made = std::make_unique<ResumableSha256>();
    SHA256_CTX& context = *made->context;
    std::size_t at = 0;
    for (SHA_LONG& word : context.h) {
        word = wordAt(saved, at);
        at += wordSize;
    }
    context.Nl = wordAt(saved, at);
    context.Nh = wordAt(saved, at + wordSize);
    at += 2 * wordSize;
    std::memcpy(context.data, saved.data() + at, dataSize);
    at += dataSize;
    context.num = wordAt(saved, at);
    context.md_len = wordAt(saved, at + wordSize);
    // Only a state of exactly these bytes is taken: the count of bits, and the part of the
    // last block not yet hashed, follow from the size.
    if (context.md_len != SHA256_DIGEST_LENGTH || made->size() != size ||
        context.num != size % SHA256_CBLOCK)
        return nullptr;
    return made;
}

std::unique_ptr<ResumableSha256> ResumableSha256::restored(std::string_view saved) {
    if (saved.size() != savedSize)
        return nullptr;
    // The count of bits follows the eight words of the hash.
    const std::uint64_t bits =
        (std::uint64_t{wordAt(saved, 9 * wordSize)} << 32) | wordAt(saved, 8 * wordSize);
    if (bits % 8 != 0)
        return nullptr;
    return restored(saved, bits / 8);
}
