/*
 * Walks a JPEG's marker segments up to the first scan, noting any progressive frame marker and the
 * EXIF orientation from the first APP1 segment that yields one. readJpegHeader drives the walk and
 * hands each APP1 payload to orientationFromExif, which checks the Exif preamble and reads the
 * TIFF structure through TiffReader. readByteOrder must run before read16 or read32, because it
 * sets the byte order they use. A broken outer structure gives nothing, while a bad Exif block
 * only leaves the orientation at 1.
 */
#include "JpegHeader.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char kMarkerStart = 0xFF;
constexpr unsigned char kStartOfImage = 0xD8;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;
constexpr unsigned char kApplication1 = 0xE1;
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

// Reads the TIFF structure inside an Exif segment with the byte order it declares. Offsets
// inside it count from the TIFF header and are all checked against the segment's end.
class TiffReader final {
public:
    explicit TiffReader(std::span<const unsigned char> tiff) : data(tiff) {}

    // Needs 8 bytes: the two-letter byte order, the magic 42 and the four-byte offset of the first
    // directory.
    bool readByteOrder() {
        if (data.size() < 8)
            return false;
        if (data[0] == 'I' && data[1] == 'I')
            littleEndian = true;
        else if (data[0] == 'M' && data[1] == 'M')
            littleEndian = false;
        else
            return false;
        std::uint16_t magic = 0;
        return read16(2, magic) && magic == 42;
    }

    bool read16(std::size_t offset, std::uint16_t& value) const {
        // Testing offset > size first keeps size - offset from wrapping around for an offset past
        // the end.
        if (offset > data.size() || data.size() - offset < 2)
            return false;
        value = littleEndian ? static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8)
                             : static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
        return true;
    }

    bool read32(std::size_t offset, std::uint32_t& value) const {
        std::uint16_t first = 0;
        std::uint16_t second = 0;
        if (!read16(offset, first) || !read16(offset + 2, second))
            return false;
        // The two halves are combined in file order, e.g. "II" bytes 08 00 00 00 give first 8 and
        // second 0, hence 8.
        value = littleEndian ? (std::uint32_t{second} << 16 | first)
                             : (std::uint32_t{first} << 16 | second);
        return true;
    }

private:
    std::span<const unsigned char> data;
    bool littleEndian = false;
};

int orientationFromExif(std::span<const unsigned char> segment) {
    static constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    if (segment.size() < sizeof kExifHeader ||
        std::memcmp(segment.data(), kExifHeader, sizeof kExifHeader) != 0)
        return 0;
    TiffReader tiff(segment.subspan(sizeof kExifHeader));
    std::uint32_t directory = 0;
    std::uint16_t entries = 0;
    // The first directory's offset, stored at byte 4 of the TIFF header, counts from that header,
    // as does every entry position below.
    if (!tiff.readByteOrder() || !tiff.read32(4, directory) || !tiff.read16(directory, entries))
        return 0;
    // Each entry is 12 bytes: tag, type, count, then the value itself when it fits in 4.
    for (std::uint32_t index = 0; index < entries; ++index) {
        const std::size_t entry = std::size_t{directory} + 2 + std::size_t{index} * 12;
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        // For a SHORT with count 1, the value sits in the first two bytes of the four-byte field,
        // in the declared byte order.
        std::uint16_t value = 0;
        if (!tiff.read16(entry, tag) || !tiff.read16(entry + 2, type) ||
            !tiff.read32(entry + 4, count) || !tiff.read16(entry + 8, value))
            return 0;
        // Only the first directory is searched, and the first orientation tag decides: a wrong
        // type or count, or a value outside 1 to 8, gives 0, which the caller treats as not found.
        if (tag == kOrientationTag)
            return type == kTypeShort && count == 1 && value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

} // namespace

std::optional<JpegHeader> readJpegHeader(std::span<const unsigned char> data) {
    // Requires the start-of-image marker followed by the first byte of the next marker.
    if (data.size() < 3 || data[0] != kMarkerStart || data[1] != kStartOfImage ||
        data[2] != kMarkerStart)
        return std::nullopt;
    JpegHeader header;
    bool orientationFound = false;
    std::size_t position = 2;
    while (position < data.size()) {
        if (data[position] != kMarkerStart)
            return std::nullopt;
        // A marker may be preceded by any number of fill bytes (ITU T.81 B.1.1.2).
        while (position < data.size() && data[position] == kMarkerStart)
            ++position;
        if (position >= data.size())
            return std::nullopt;
        const unsigned char marker = data[position++];
        // Reaching the end of the data without a scan or end-of-image marker gives nothing.
        if (marker == kStartOfScan || marker == kEndOfImage)
            return header;
        // Standalone markers carry no length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (data.size() - position < 2)
            return std::nullopt;
        // The big-endian length counts its own two bytes: FF E1 00 10 means a 14-byte payload and
        // a step of 16.
        const std::size_t length = std::size_t{data[position]} << 8 | data[position + 1];
        if (length < 2 || data.size() - position < length)
            return std::nullopt;
        const auto payload = data.subspan(position + 2, length - 2);
        // SOF2, SOF6, SOF10 and SOF14 start progressive frames.
        if (marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE)
            header.progressive = true;
        if (marker == kApplication1 && !orientationFound) {
            if (const int orientation = orientationFromExif(payload); orientation != 0) {
                header.orientation = orientation;
                orientationFound = true;
            }
        }
        position += length;
    }
    return std::nullopt;
}
