/*
 * Makes, edits and decodes JPEG files for the server tests. quadrants encodes a four-colour
 * picture with libjpeg-turbo. withOrientation and withClaimedSize rewrite its bytes to add an Exif
 * block or to fake the frame size. decodeFile turns a file back into packed RGB, which Decoded::at
 * and colourName let tests sample by quadrant.
 */
#include "TestJpeg.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <turbojpeg.h>

namespace testjpeg {

Bytes quadrants(int width, int height, bool progressive) {
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer halving puts the middle column in the right half: for width 32, x from 16 to
            // 31 is right, and for width 5, x from 2.
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            const Rgb colour = !bottom ? (!right ? Rgb{255, 0, 0} : Rgb{0, 255, 0})
                                       : (!right ? Rgb{0, 0, 255} : Rgb{255, 255, 255});
            unsigned char* pixel = &rgb[(std::size_t(y) * width + x) * 3];
            pixel[0] = static_cast<unsigned char>(colour.red);
            pixel[1] = static_cast<unsigned char>(colour.green);
            pixel[2] = static_cast<unsigned char>(colour.blue);
        }
    }
    tjhandle encoder = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
    // A null buffer lets libjpeg-turbo allocate the output, which tjFree then releases. Pitch 0
    // means rows of width times three bytes, and the image is encoded with 4:2:0 subsampling at
    // quality 90.
    if (tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_420, 90,
                    flags) != 0)
        throw std::runtime_error(tjGetErrorStr2(encoder));
    Bytes jpeg(buffer, buffer + size);
    tjFree(buffer);
    tjDestroy(encoder);
    return jpeg;
}

Bytes withOrientation(const Bytes& jpeg, int orientation, bool bigEndian) {
    auto put16 = [bigEndian](Bytes& out, unsigned value) {
        if (bigEndian) {
            out.push_back(static_cast<unsigned char>(value >> 8));
            out.push_back(static_cast<unsigned char>(value));
        } else {
            out.push_back(static_cast<unsigned char>(value));
            out.push_back(static_cast<unsigned char>(value >> 8));
        }
    };
    // Splits the value into 16-bit halves and orders them the same way put16 orders bytes.
    auto put32 = [&](Bytes& out, unsigned value) {
        if (bigEndian) {
            put16(out, value >> 16);
            put16(out, value & 0xFFFF);
        } else {
            put16(out, value & 0xFFFF);
            put16(out, value >> 16);
        }
    };
    // The TIFF block is 38 bytes: an 8-byte header, a 2-byte count, two 12-byte entries and the
    // 4-byte next-directory offset.
    Bytes tiff;
    tiff.push_back(bigEndian ? 'M' : 'I');
    tiff.push_back(bigEndian ? 'M' : 'I');
    put16(tiff, 42);
    put32(tiff, 8);      // the first directory right after the header
    put16(tiff, 2);      // two entries: one unrelated tag first, then the orientation
    put16(tiff, 0x010F); // Make, ASCII, 4 bytes in place
    put16(tiff, 2);
    put32(tiff, 4);
    tiff.insert(tiff.end(), {'A', 'B', 'C', 0});
    put16(tiff, 0x0112);
    put16(tiff, 3);
    put32(tiff, 1);
    put16(tiff, static_cast<unsigned>(orientation));
    put16(tiff, 0);
    put32(tiff, 0); // no next directory

    Bytes segment = {'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // The length counts its own two bytes: 6 bytes of Exif prefix plus 38 of TIFF makes 44, so the
    // field holds 46.
    const std::size_t length = segment.size() + 2;
    // Takes the first two bytes to be the start marker and puts the new segment right after them.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), {0xFF, 0xE1, static_cast<unsigned char>(length >> 8),
                           static_cast<unsigned char>(length)});
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes withClaimedSize(const Bytes& jpeg, int width, int height) {
    Bytes out = jpeg;
    // Starts past the start marker and stops where index + 8, the last width byte, would leave the
    // buffer. After the marker, a frame header holds a 2-byte length and a 1-byte precision, then
    // height and width high byte first at offsets +5 to +8.
    for (std::size_t index = 2; index + 8 < out.size(); ++index) {
        if (out[index] == 0xFF && (out[index + 1] == 0xC0 || out[index + 1] == 0xC2)) {
            out[index + 5] = static_cast<unsigned char>(height >> 8);
            out[index + 6] = static_cast<unsigned char>(height);
            out[index + 7] = static_cast<unsigned char>(width >> 8);
            out[index + 8] = static_cast<unsigned char>(width);
            return out;
        }
    }
    throw std::runtime_error("no frame header");
}

Rgb Decoded::at(int x, int y) const {
    // x and y must lie inside the decoded picture, because nothing checks them.
    const unsigned char* pixel = &rgb[(std::size_t(y) * width + x) * 3];
    return {pixel[0], pixel[1], pixel[2]};
}

std::optional<Decoded> decodeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const Bytes jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    tjhandle decoder = tjInitDecompress();
    Decoded decoded;
    int subsampling = 0;
    int colorspace = 0;
    // Reads the size first so the RGB buffer can be sized. The decoder is destroyed on both
    // outcomes before returning.
    bool ok = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &decoded.width,
                                  &decoded.height, &subsampling, &colorspace) == 0;
    if (ok) {
        decoded.rgb.resize(std::size_t(decoded.width) * decoded.height * 3);
        ok = tjDecompress2(decoder, jpeg.data(), jpeg.size(), decoded.rgb.data(), decoded.width, 0,
                           decoded.height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(decoder);
    if (!ok)
        return std::nullopt;
    return decoded;
}

void writeFile(const std::filesystem::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open leaves the stream failed, so this one check covers both opening and writing.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

char colourName(Rgb colour) {
    // A tolerance of 60 per channel absorbs compression drift: (200, 30, 10) still names 'R',
    // while (190, 0, 0) gives '?'. Each pair of reference colours differs by 255 in some channel,
    // so at most one can match.
    auto near = [](int value, int wanted) { return std::abs(value - wanted) < 60; };
    auto is = [&](int red, int green, int blue) {
        return near(colour.red, red) && near(colour.green, green) && near(colour.blue, blue);
    };
    if (is(255, 0, 0))
        return 'R';
    if (is(0, 255, 0))
        return 'G';
    if (is(0, 0, 255))
        return 'B';
    if (is(255, 255, 255))
        return 'W';
    return '?';
}

} // namespace testjpeg
