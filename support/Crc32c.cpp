/*
 * Computes the reflected CRC-32C either with a byte-at-a-time table or, on x86-64 processors
 * reporting SSE4.2, with the CRC32 instruction; the route is chosen once per process. Both routes
 * take and return the raw register. Crc32c keeps that register between add calls, starting from
 * all ones and inverting only in value(), so any split of the input into pieces gives the same
 * checksum as one call.
 */
#include "Crc32c.h"

#include <array>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::uint32_t polynomial = 0x82f63b78u;

// Entry i is the register after shifting byte i through eight reflected steps: each step drops the
// low bit and, when that bit was set, XORs in the polynomial.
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
// The instruction takes three cycles before its result can feed the next one, and the processor
// starts one every cycle: so a long run is taken as three lanes of laneSize bytes at once, whose
// registers are then joined. Joining moves a lane's register past the laneSize bytes that follow
// it, which is what feeding it that many zero bytes does; that move is linear in the register, so
// four tables of 256 entries, one per byte of the register, make it.
constexpr std::size_t laneSize = 4096;

using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

// Feeds size/8 zero words to the raw instruction. A remainder below 8 is ignored, which is exact
// for laneSize, a multiple of 8.
__attribute__((target("sse4.2"))) std::uint32_t pastZeros(std::uint32_t state, std::size_t size) {
    std::uint64_t wide = state;
    for (; size >= 8; size -= 8)
        wide = _mm_crc32_u64(wide, 0);
    return static_cast<std::uint32_t>(wide);
}

// Moving past zeros is linear over XOR, so the image of any register is the XOR of the images of
// its set bits. ofBit holds those 32 images, and entry [1][0x03], for example, is ofBit[8] ^
// ofBit[9].
ShiftTables makeShiftTables() {
    std::array<std::uint32_t, 32> ofBit{};
    for (std::size_t bit = 0; bit < ofBit.size(); ++bit)
        ofBit[bit] = pastZeros(std::uint32_t{1} << bit, laneSize);
    ShiftTables tables{};
    for (std::size_t position = 0; position < tables.size(); ++position) {
        for (std::uint32_t value = 0; value < 256; ++value) {
            std::uint32_t shifted = 0;
            for (std::size_t bit = 0; bit < 8; ++bit) {
                if ((value >> bit & 1u) != 0)
                    shifted ^= ofBit[position * 8 + bit];
            }
            tables[position][value] = shifted;
        }
    }
    return tables;
}

std::uint32_t pastLane(const ShiftTables& tables, std::uint32_t state) {
    return tables[0][state & 0xffu] ^ tables[1][(state >> 8) & 0xffu] ^
           tables[2][(state >> 16) & 0xffu] ^ tables[3][state >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t
addWithInstruction(std::uint32_t state, const unsigned char* data, std::size_t size) {
    // Below three lanes (12,288 bytes) the tables are never built; the function-local static
    // builds them once, on the first long input.
    if (size >= 3 * laneSize) {
        static const ShiftTables tables = makeShiftTables();
        for (; size >= 3 * laneSize; data += 3 * laneSize, size -= 3 * laneSize) {
            std::uint64_t first = state;
            std::uint64_t second = 0;
            std::uint64_t third = 0;
            for (std::size_t at = 0; at < laneSize; at += 8) {
                std::uint64_t words[3];
                __builtin_memcpy(&words[0], data + at, 8);
                __builtin_memcpy(&words[1], data + laneSize + at, 8);
                __builtin_memcpy(&words[2], data + 2 * laneSize + at, 8);
                first = _mm_crc32_u64(first, words[0]);
                second = _mm_crc32_u64(second, words[1]);
                third = _mm_crc32_u64(third, words[2]);
            }
            // The register over lanes one and two is first moved past lane two, XOR second, which
            // started from zero; the same step then adds lane three.
            state = pastLane(tables, pastLane(tables, static_cast<std::uint32_t>(first)) ^
                                         static_cast<std::uint32_t>(second)) ^
                    static_cast<std::uint32_t>(third);
        }
    }
    std::uint64_t wide = state;
    for (; size >= 8; data += 8, size -= 8) {
        std::uint64_t word = 0;
        __builtin_memcpy(&word, data, 8);
        wide = _mm_crc32_u64(wide, word);
    }
    auto narrow = static_cast<std::uint32_t>(wide);
    // Up to seven trailing bytes go one at a time: 12,295 bytes, for example, take one three-lane
    // pass, no whole words and seven single bytes.
    for (; size > 0; ++data, --size)
        narrow = _mm_crc32_u8(narrow, *data);
    return narrow;
}

// Evaluated once, during static initialisation, so every add takes the same route.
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

// Sends the most significant byte first: 0x12345678 becomes the bytes 0x12, 0x34, 0x56, 0x78.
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
