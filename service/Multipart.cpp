#include "Multipart.h"

#include "CBase64Codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

std::string MakeBoundary(const std::function<int()>& draw) {
    // Four draws fill twenty places, five digits each from the units upward; only the first
    // fourteen are used, but every boundary takes exactly four draws.
    std::array<char, 20> digits{};
    unsigned value = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i % 5 == 0)
            value = static_cast<unsigned>(draw());
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return std::string(27, '-') + std::string(digits.data(), 14);
}

namespace {

// The size line of a chunk: the length in lower-case hexadecimal without leading zeros, then
// CRLF, written so that it ends just before `end`. Gives where it starts.
char* SizeLineBefore(char* end, std::size_t length) {
    char* start = end - 2;
    start[0] = '\r';
    start[1] = '\n';
    do {
        *--start = "0123456789abcdef"[length % 16];
        length /= 16;
    } while (length != 0);
    return start;
}

// Room for the size line of any length.
constexpr std::size_t longestSizeLine = 2 * sizeof(std::size_t) + 2;

bool WriteFramedChunk(std::uint32_t& result, http::HttpConnection& request, const void* data,
                      std::size_t length, bool inPlace) {
    char sizeLine[longestSizeLine];
    char* const end = sizeLine + sizeof sizeLine;
    const char* const start = SizeLineBefore(end, length);
    std::uint32_t error =
        request.write(std::string_view(start, static_cast<std::size_t>(end - start)));
    if (error == 0 && length != 0) {
        const std::span bytes(static_cast<const std::byte*>(data), length);
        error = inPlace ? request.writeInPlace(bytes) : request.write(bytes);
    }
    // Copied, not in place: next to the following size line, the two go out as one buffer.
    if (error == 0)
        error = request.write(CRLF);
    if (error != 0) {
        result = error;
        return false;
    }
    return true;
}

} // namespace

bool WriteChunk(std::uint32_t& result, http::HttpConnection& request, const void* data,
                std::size_t length) {
    return WriteFramedChunk(result, request, data, length, false);
}

bool WriteChunkInPlace(std::uint32_t& result, http::HttpConnection& request, const void* data,
                       std::size_t length) {
    return WriteFramedChunk(result, request, data, length, true);
}

FramedPieces::FramedPieces(std::size_t pieceSize, std::size_t pieceCount)
    : pieceSize(pieceSize), pieceCount(pieceCount) {
    char scratch[longestSizeLine];
    sizeLineRoom = static_cast<std::size_t>(scratch + sizeof scratch -
                                            SizeLineBefore(scratch + sizeof scratch, pieceSize));
    stride = sizeLineRoom + pieceSize + CRLF.size();
    buffer = std::make_unique<std::byte[]>(stride * pieceCount);
    readPlaces.reserve(pieceCount);
}

std::span<const iovec> FramedPieces::places(std::size_t length) {
    readPlaces.clear();
    for (std::size_t index = 0; length != 0 && index < pieceCount; ++index) {
        const std::size_t taken = std::min(pieceSize, length);
        readPlaces.push_back({buffer.get() + index * stride + sizeLineRoom, taken});
        length -= taken;
    }
    return readPlaces;
}

std::span<const std::byte> FramedPieces::frame(std::size_t index, std::size_t length) {
    auto* const data = reinterpret_cast<char*>(buffer.get() + index * stride + sizeLineRoom);
    // A shorter piece has a shorter size line, which still ends where the data begins.
    const char* const start = SizeLineBefore(data, length);
    std::memcpy(data + length, CRLF.data(), CRLF.size());
    return std::as_bytes(
        std::span(start, static_cast<std::size_t>(data + length + CRLF.size() - start)));
}

std::string PartHeader(std::string_view boundary, std::string_view name,
                       std::optional<std::string_view> fileName, std::string_view contentType) {
    std::string header;
    header.append("--").append(boundary).append(CRLF);
    header.append("Content-Disposition: form-data; name=\"").append(name).append("\"");
    if (fileName)
        header.append("; filename=\"").append(EncodeFileName(*fileName)).append("\"");
    header.append(CRLF);
    if (!contentType.empty())
        header.append("Content-Type: ").append(contentType).append(CRLF);
    header.append(CRLF);
    return header;
}

std::string EncodeFileName(std::string_view fileName) {
    // The characters browsers encode in a form's file names (LF, CR and the double quote, in
    // the WHATWG form encoding; RFC 7578 section 4.2 allows percent-encoding there), and the
    // other control characters too, which no header line may carry either. "%" itself stays
    // as browsers leave it: a receiver that decodes follows them, and encoding it would alter
    // every name that holds one.
    std::string encoded;
    encoded.reserve(fileName.size());
    for (const char character : fileName) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte < 0x20 || byte == 0x7F || byte == '"') {
            encoded.push_back('%');
            encoded.push_back("0123456789ABCDEF"[byte >> 4]);
            encoded.push_back("0123456789ABCDEF"[byte & 0x0F]);
        } else {
            encoded.push_back(character);
        }
    }
    return encoded;
}

std::string Base64Password(const std::string& password) {
    CBase64Codec codec;
    codec.Encode(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    return std::string(codec.TextData() ? codec.TextData() : "", codec.TextLength());
}
