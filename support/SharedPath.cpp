/*
 * Holds UTF-16 text in one heap block shared by a reference count. The block is a Header holding
 * the holder count and a length whose wideBit flag marks two-byte units, followed by the units.
 * Text whose every unit fits in a byte is stored at one byte per unit, which halves its size. An
 * empty text holds no block at all, and every reader treats a null buffer as empty.
 */
#include "SharedPath.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

SharedPath::SharedPath(std::u16string_view text) {
    if (text.empty())
        return;
    // The length must stay below wideBit so that the flag bit never collides with it.
    if (text.size() >= wideBit)
        throw std::length_error("SharedPath: text too long");
    const bool isWide =
        std::any_of(text.begin(), text.end(), [](char16_t unit) { return unit > 0xFF; });
    const std::size_t bytes = sizeof(Header) + text.size() * (isWide ? sizeof(char16_t) : 1);
    void* memory = ::operator new(bytes);
    // The creator counts as the first holder.
    buffer = new (memory) Header{{1}, std::uint32_t(text.size()) | (isWide ? wideBit : 0U)};
    if (isWide) {
        std::memcpy(static_cast<unsigned char*>(memory) + sizeof(Header), text.data(),
                    text.size() * sizeof(char16_t));
    } else {
        auto* chars = static_cast<unsigned char*>(memory) + sizeof(Header);
        for (std::size_t index = 0; index < text.size(); ++index)
            chars[index] = static_cast<unsigned char>(text[index]);
    }
}

// A copy shares the block. Relaxed order is enough because the copier already holds a reference
// that keeps the block alive.
SharedPath::SharedPath(const SharedPath& other) noexcept : buffer(other.buffer) {
    if (buffer != nullptr)
        buffer->holders.fetch_add(1, std::memory_order_relaxed);
}

SharedPath::SharedPath(SharedPath&& other) noexcept
    : buffer(std::exchange(other.buffer, nullptr)) {}

// Takes its argument by value, so the old block is released when other, now holding it, is
// destroyed; self-assignment works too.
SharedPath& SharedPath::operator=(SharedPath other) noexcept {
    std::swap(buffer, other.buffer);
    return *this;
}

SharedPath::~SharedPath() {
    release();
}

void SharedPath::release() noexcept {
    // The last holder frees the text: every other holder's use of it happened before its
    // release, which the acquire-release order makes visible here.
    if (buffer != nullptr && buffer->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        buffer->~Header();
        ::operator delete(static_cast<void*>(buffer));
    }
    // Cleared even while others still hold the block, so this object never touches it again.
    buffer = nullptr;
}

std::size_t SharedPath::size() const {
    return buffer == nullptr ? 0 : buffer->length & ~wideBit;
}

const unsigned char* SharedPath::narrowChars() const {
    return reinterpret_cast<const unsigned char*>(buffer) + sizeof(Header);
}

const char16_t* SharedPath::wideChars() const {
    return reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(buffer) +
                                             sizeof(Header));
}

char16_t SharedPath::operator[](std::size_t index) const {
    return wide() ? wideChars()[index] : char16_t(narrowChars()[index]);
}

std::u16string SharedPath::str() const {
    if (buffer == nullptr)
        return {};
    if (wide())
        return std::u16string(wideChars(), size());
    return std::u16string(narrowChars(), narrowChars() + size());
}

namespace {

template <typename Left, typename Right>
std::strong_ordering compareUnits(const Left* left, std::size_t leftSize, const Right* right,
                                  std::size_t rightSize) {
    const std::size_t common = std::min(leftSize, rightSize);
    for (std::size_t index = 0; index < common; ++index) {
        const auto leftUnit = char16_t(left[index]);
        const auto rightUnit = char16_t(right[index]);
        if (leftUnit != rightUnit)
            return leftUnit <=> rightUnit;
    }
    // When one text is a prefix of the other, the shorter orders first: "ab" precedes "abc".
    return leftSize <=> rightSize;
}

} // namespace

std::strong_ordering SharedPath::compare(std::u16string_view other) const {
    if (buffer == nullptr)
        return std::size_t(0) <=> other.size();
    if (wide())
        return compareUnits(wideChars(), size(), other.data(), other.size());
    return compareUnits(narrowChars(), size(), other.data(), other.size());
}

std::strong_ordering SharedPath::compare(const SharedPath& other) const {
    // A wide other is compared through the view overload, which also covers a null this.
    if (other.buffer == nullptr)
        return size() <=> std::size_t(0);
    if (other.wide())
        return compare(std::u16string_view(other.wideChars(), other.size()));
    if (buffer == nullptr)
        return std::size_t(0) <=> other.size();
    if (wide())
        return compareUnits(wideChars(), size(), other.narrowChars(), other.size());
    return compareUnits(narrowChars(), size(), other.narrowChars(), other.size());
}

// Reads through operator[], so both storage forms work; an empty prefix matches even an empty
// path.
bool SharedPath::startsWith(std::u16string_view prefix) const {
    if (prefix.size() > size())
        return false;
    for (std::size_t index = 0; index < prefix.size(); ++index) {
        if ((*this)[index] != prefix[index])
            return false;
    }
    return true;
}

std::uint32_t SharedPath::holders() const {
    // A relaxed read, so it gives only a snapshot that other threads may change at once.
    return buffer == nullptr ? 0 : buffer->holders.load(std::memory_order_relaxed);
}
