#include "CBase64Codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t blockSize = 4096;
constexpr std::uint8_t notInAlphabet = 254;
constexpr std::uint8_t padding = 255;

// Maps every byte to its sextet, to padding or to notInAlphabet. A character with its top bit
// set decodes like the same character without it, so text that went through a channel that
// sets the eighth bit still decodes.
const std::array<std::uint8_t, 256>& decodingTable() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> built{};
        built.fill(notInAlphabet);
        for (std::size_t i = 0; i < 64; ++i) {
            const auto c = static_cast<std::uint8_t>(alphabet[i]);
            built[c] = static_cast<std::uint8_t>(i);
            built[c | 0x80] = static_cast<std::uint8_t>(i);
        }
        built['='] = padding;
        built['=' | 0x80] = padding;
        return built;
    }();
    return table;
}

// Grows the buffer in whole blocks, always to more than size so that a text of size bytes is
// followed by a zero byte, then clears all of it. The buffer is never shrunk so that a reused
// codec does not allocate again for smaller data.
void resetBuffer(std::unique_ptr<std::uint8_t[]>& buffer, std::size_t& capacity,
                 std::size_t& length, std::size_t size) {
    if (!buffer || capacity < size) {
        if (size / blockSize >= std::numeric_limits<std::size_t>::max() / blockSize)
            throw std::length_error("CBase64Codec: buffer size too large");
        const std::size_t grown = (size / blockSize + 1) * blockSize;
        buffer.reset();
        capacity = 0;
        buffer.reset(new std::uint8_t[grown]);
        capacity = grown;
    }
    std::memset(buffer.get(), 0, capacity);
    length = 0;
}

} // namespace

CBase64Codec::~CBase64Codec() = default;

void CBase64Codec::EncodeText(const char* zeroTerminated) {
    if (zeroTerminated == nullptr)
        return;
    Encode(reinterpret_cast<const std::uint8_t*>(zeroTerminated), std::strlen(zeroTerminated));
}

void CBase64Codec::Encode(const std::uint8_t* bytes, std::size_t count) {
    // Checked before anything is touched, so a refused request leaves both buffers intact.
    if (count > std::numeric_limits<std::size_t>::max() / 2)
        throw std::length_error("CBase64Codec: too many bytes to encode");
    SetPlain(bytes, count);
    ResetText(2 * count);

    std::size_t position = 0;
    while (plainLength - position >= 3) {
        const Group group{{plain[position], plain[position + 1], plain[position + 2], 0}, 3};
        EncodeGroup(group, textLength);
        textLength += 4;
        position += 3;
    }
    const std::size_t rest = plainLength - position;
    if (rest > 0) {
        Group group{{0, 0, 0, 0}, static_cast<std::uint8_t>(rest)};
        for (std::size_t i = 0; i < rest; ++i)
            group.data[i] = plain[position + i];
        EncodeGroup(group, textLength);
        textLength += 4;
    }
}

void CBase64Codec::DecodeText(const char* zeroTerminated) {
    if (zeroTerminated == nullptr)
        return;
    Decode(zeroTerminated, std::strlen(zeroTerminated));
}

void CBase64Codec::Decode(const char* encoded, std::size_t length) {
    const auto& table = decodingTable();
    SetTextStripped(encoded, length);
    ResetPlain(length);

    // Characters outside the alphabet are dropped before grouping, like white space, so that
    // they cannot put stray bits into the output.
    Group group{{0, 0, 0, 0}, 0};
    std::size_t paddings = 0;
    for (std::size_t i = 0; i < textLength; ++i) {
        const std::uint8_t value = table[text[i]];
        if (value == notInAlphabet)
            continue;
        if (value == padding)
            ++paddings;
        group.data[group.count++] = value == padding ? 0 : value;
        if (group.count == 4) {
            DecodeGroup(group, plainLength);
            // Four padding characters in a row make an empty group, not a negative one.
            plainLength += 3 - std::min<std::size_t>(paddings, 3);
            group = Group{{0, 0, 0, 0}, 0};
            paddings = 0;
        }
    }
    if (group.count > 0) {
        DecodeGroup(group, plainLength);
        plainLength += group.count - 1u;
    }
}

const std::uint8_t* CBase64Codec::PlainData() const {
    return plain.get();
}

const char* CBase64Codec::TextData() const {
    return reinterpret_cast<const char*>(text.get());
}

std::size_t CBase64Codec::PlainLength() const {
    return plainLength;
}

std::size_t CBase64Codec::TextLength() const {
    return textLength;
}

void CBase64Codec::ResetText(std::size_t size) {
    resetBuffer(text, textCapacity, textLength, size);
}

void CBase64Codec::ResetPlain(std::size_t size) {
    resetBuffer(plain, plainCapacity, plainLength, size);
}

void CBase64Codec::SetTextStripped(const char* source, std::size_t length) {
    if (source == nullptr)
        length = 0;
    ResetText(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<std::uint8_t>(source[i]);
        if (!IsSpace(byte))
            text[textLength++] = byte;
    }
}

void CBase64Codec::SetPlain(const std::uint8_t* bytes, std::size_t count) {
    if (bytes == nullptr)
        count = 0;
    ResetPlain(count);
    if (count > 0)
        std::memcpy(plain.get(), bytes, count);
    plainLength = count;
}

void CBase64Codec::EncodeGroup(const Group& bytes, std::size_t position) {
    const Group sextets = SplitGroup(bytes);
    for (std::size_t i = 0; i < 4; ++i)
        text[position + i] = static_cast<std::uint8_t>(alphabet[sextets.data[i]]);
    if (bytes.count == 1)
        text[position + 2] = '=';
    if (bytes.count <= 2)
        text[position + 3] = '=';
}

void CBase64Codec::DecodeGroup(const Group& sextets, std::size_t position) {
    const Group bytes = JoinGroup(sextets);
    for (std::size_t i = 0; i < 3; ++i)
        plain[position + i] = bytes.data[i];
}

CBase64Codec::Group CBase64Codec::SplitGroup(const Group& bytes) const {
    const std::uint8_t* b = bytes.data;
    return Group{{static_cast<std::uint8_t>(b[0] >> 2),
                  static_cast<std::uint8_t>(((b[0] & 0x03) << 4) | (b[1] >> 4)),
                  static_cast<std::uint8_t>(((b[1] & 0x0F) << 2) | (b[2] >> 6)),
                  static_cast<std::uint8_t>(b[2] & 0x3F)},
                 bytes.count};
}

CBase64Codec::Group CBase64Codec::JoinGroup(const Group& sextets) const {
    const std::uint8_t* s = sextets.data;
    return Group{{static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4)),
                  static_cast<std::uint8_t>(((s[1] & 0x0F) << 4) | (s[2] >> 2)),
                  static_cast<std::uint8_t>(((s[2] & 0x03) << 6) | s[3]), 0},
                 sextets.count};
}

bool CBase64Codec::IsSpace(std::uint8_t byte) const {
    return (byte >= 7 && byte <= 13) || byte == 32;
}
