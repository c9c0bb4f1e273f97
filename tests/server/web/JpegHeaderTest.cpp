/*
 * Builds JPEG files by hand (a start marker, one APP1 segment and an end marker) and checks what
 * readJpegHeader makes of them. Broken Exif content inside sound framing must still give a header,
 * with orientation falling back to 1. Broken framing must give no header at all. The helpers nest:
 * entry and concat build a TIFF directory, exif wraps it in the Exif and TIFF headers, and
 * withApp1 frames the result as a file.
 */
#include "JpegHeader.h"

#include "TestJpeg.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using testjpeg::Bytes;

// Start of image, one APP1 segment with `payload`, end of image. `lengthAdjustment` makes the
// segment's length field lie.
Bytes withApp1(const Bytes& payload, int lengthAdjustment = 0) {
    // The length field counts its own two bytes, so a 20-byte payload gives 22, written high byte
    // first. An adjustment of minus the payload size minus one gives 1, which the framing test
    // uses.
    const auto length =
        static_cast<unsigned>(static_cast<int>(payload.size()) + 2 + lengthAdjustment);
    Bytes out = {0xFF,
                 0xD8,
                 0xFF,
                 0xE1,
                 static_cast<unsigned char>(length >> 8),
                 static_cast<unsigned char>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// "Exif\0\0", a little-endian TIFF header pointing at its directory at `directory`, and then
// `rest` from offset 8.
Bytes exif(unsigned directory, const Bytes& rest) {
    // The TIFF header starts at byte 6, so a directory offset of 8 lands on byte 14, the first
    // byte of `rest`.
    Bytes out = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
    // Writes the offset least significant byte first, as the II byte order requires.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(directory >> shift));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// One little-endian directory entry.
Bytes entry(unsigned tag, unsigned type, unsigned count, unsigned value) {
    // Twelve bytes: tag, type, count and a four-byte value field. Only the value field's low 16
    // bits are filled, which is where a single little-endian short sits.
    return {static_cast<unsigned char>(tag),
            static_cast<unsigned char>(tag >> 8),
            static_cast<unsigned char>(type),
            static_cast<unsigned char>(type >> 8),
            static_cast<unsigned char>(count),
            static_cast<unsigned char>(count >> 8),
            static_cast<unsigned char>(count >> 16),
            static_cast<unsigned char>(count >> 24),
            static_cast<unsigned char>(value),
            static_cast<unsigned char>(value >> 8),
            0,
            0};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(JpegHeaderTest, ReadsOrientationAndIgnoresWhatDoesNotHold) {
    struct Case {
        std::string name;
        Bytes data;
        int orientation;
    };
    const Bytes one = {1, 0};
    // Every case keeps the framing whole, so a header is expected each time, and 1 is what a
    // failed Exif read reports. In "directory far away", offset 8 lands on the four zero bytes,
    // which read as a directory with zero entries.
    const Case cases[] = {
        {"little-endian", exif(8, concat({one, entry(0x112, 3, 1, 6)})), 6},
        {"after another tag",
         exif(8, concat({{2, 0}, entry(0x10F, 2, 2, 0), entry(0x112, 3, 1, 3)})), 3},
        {"directory far away", exif(8, concat({Bytes(4, 0), one, entry(0x112, 3, 1, 8)})), 1},
        {"directory offset past the end", exif(0xFFFFFFF0u, concat({one, entry(0x112, 3, 1, 6)})),
         1},
        {"more entries claimed than present",
         exif(8, concat({{0xFF, 0xFF}, entry(0x10F, 2, 2, 0)})), 1},
        {"entry cut short", exif(8, concat({one, Bytes{0x12, 0x01, 3, 0}})), 1},
        {"orientation out of range", exif(8, concat({one, entry(0x112, 3, 1, 9)})), 1},
        {"orientation as a long", exif(8, concat({one, entry(0x112, 4, 1, 6)})), 1},
        {"orientation with two values", exif(8, concat({one, entry(0x112, 3, 2, 6)})), 1},
        {"not Exif", Bytes{'h', 't', 't', 'p', ':', '/', '/'}, 1},
        {"bad byte order", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'M', 42, 0, 8, 0, 0, 0}, 1},
        {"empty segment", Bytes{}, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto header = readJpegHeader(withApp1(test.data));
        // ASSERT stops at the first case without a header, because the dereference below would be
        // invalid.
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->orientation, test.orientation);
    }
    // The directory offset counts from the TIFF header: 12 is 4 bytes after where "far away"
    // put its padding, so the same bytes read right with the right offset.
    EXPECT_EQ(readJpegHeader(withApp1(exif(12, concat({Bytes(4, 0), one, entry(0x112, 3, 1, 8)}))))
                  ->orientation,
              8);
}

TEST(JpegHeaderTest, RefusesBrokenFraming) {
    const Bytes payload = exif(8, concat({{1, 0}, entry(0x112, 3, 1, 6)}));
    const Bytes whole = withApp1(payload);
    struct Case {
        std::string name;
        Bytes data;
    };
    // Each case breaks the file structure itself: a segment length too long or below two, a
    // missing end marker, or bytes where a marker should follow an empty APP0 segment.
    const Case cases[] = {
        {"empty", {}},
        {"not a JPEG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
        {"start marker only", {0xFF, 0xD8}},
        {"segment longer than the file", withApp1(payload, 40)},
        {"segment length below two", withApp1(payload, -static_cast<int>(payload.size()) - 1)},
        {"no end", Bytes(whole.begin(), whole.end() - 2)},
        {"garbage between segments", concat({{0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0x12, 0x34}})},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_FALSE(readJpegHeader(test.data).has_value());
    }
}

TEST(JpegHeaderTest, TellsProgressiveFromSequential) {
    EXPECT_FALSE(readJpegHeader(testjpeg::quadrants(32, 32))->progressive);
    EXPECT_TRUE(readJpegHeader(testjpeg::quadrants(32, 32, true))->progressive);
    // Exercises the MM byte order: the big-endian block from withOrientation must give the same
    // orientation.
    EXPECT_EQ(readJpegHeader(testjpeg::withOrientation(testjpeg::quadrants(32, 32), 5, true))
                  ->orientation,
              5);
}

} // namespace
