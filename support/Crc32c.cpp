#include "Crc32c.h"

#include <array>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::uint32_t polynomial = 0x82f63b78u;

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t index = 0; index < 256; ++index) {
        std::uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit)
            value = (value >> 1) ^ ((value & 1u) != 0 ? polynomial : 0u);
        table[index] = value;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> table = makeTable();

std::uint32_t addPortably(std::uint32_t state, const unsigned char* data, std::size_t size) {
    for (std::size_t index = 0; index < size; ++index)
        state = table[(state ^ data[index]) & 0xffu] ^ (state >> 8);
    return state;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t
addWithInstruction(std::uint32_t state, const unsigned char* data, std::size_t size) {
    std::uint64_t wide = state;
    for (; size >= 8; data += 8, size -= 8) {
        std::uint64_t word = 0;
        __builtin_memcpy(&word, data, 8);
        wide = _mm_crc32_u64(wide, word);
    }
    auto narrow = static_cast<std::uint32_t>(wide);
    for (; size > 0; ++data, --size)
        narrow = _mm_crc32_u8(narrow, *data);
    return narrow;
}

const bool hasInstruction = __builtin_cpu_supports("sse4.2");
#endif

std::uint32_t addBytes(std::uint32_t state, std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__)
    if (hasInstruction)
        return addWithInstruction(state, data, bytes.size());
#endif
    return addPortably(state, data, bytes.size());
}

} // namespace

void Crc32c::add(std::string_view bytes) {
    state = addBytes(state, bytes);
}

std::string Crc32c::bytes() const {
    const std::uint32_t checksum = value();
    return {static_cast<char>(checksum >> 24), static_cast<char>(checksum >> 16),
            static_cast<char>(checksum >> 8), static_cast<char>(checksum)};
}

std::uint32_t Crc32c::of(std::string_view bytes) {
    Crc32c checksum;
    checksum.add(bytes);
    return checksum.value();
}

std::uint32_t Crc32c::portable(std::string_view bytes) {
    return ~addPortably(0xffffffffu, reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size());
}
