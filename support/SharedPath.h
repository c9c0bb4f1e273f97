#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A path kept once however many hold it: an immutable text with a count of its holders, in one
// allocation beside that count. A text whose characters all fit in one byte (most paths) takes
// a byte per character, any other two; either way it gives back exactly the UTF-16 it was made
// of. Copies share the text; any thread may copy or drop its own copy.
class SharedPath final {
public:
    SharedPath() = default;
    explicit SharedPath(std::u16string_view text);
    SharedPath(const SharedPath& other) noexcept;
    SharedPath(SharedPath&& other) noexcept;
    SharedPath& operator=(SharedPath other) noexcept;
    ~SharedPath();

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    char16_t operator[](std::size_t index) const;
    std::u16string str() const;

    // Compared character by character, as the UTF-16 texts compare.
    std::strong_ordering compare(std::u16string_view other) const;
    std::strong_ordering compare(const SharedPath& other) const;
    bool startsWith(std::u16string_view prefix) const;
    friend bool operator==(const SharedPath& left, std::u16string_view right) {
        return left.size() == right.size() && left.compare(right) == 0;
    }
    friend bool operator==(const SharedPath& left, const SharedPath& right) {
        return left.buffer == right.buffer || left.compare(right) == 0;
    }

    // How many hold this text (0 for the empty one); for tests.
    std::uint32_t holders() const;

private:
    struct Header {
        std::atomic<std::uint32_t> holders;
        // The characters' count; the top bit says they take two bytes each.
        std::uint32_t length;
    };
    static constexpr std::uint32_t wideBit = 0x8000'0000U;

    void release() noexcept;
    bool wide() const { return (buffer->length & wideBit) != 0; }
    const unsigned char* narrowChars() const;
    const char16_t* wideChars() const;

    Header* buffer = nullptr;
};
