#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// JPEG files for the tests, made and read back with libjpeg-turbo.
namespace testjpeg {

using Bytes = std::vector<unsigned char>;

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// A picture in four flat quadrants: red top left, green top right, blue bottom left, white
// bottom right, so that any turn or mirror shows in where the colours end up.
Bytes quadrants(int width, int height, bool progressive = false);
// The same bytes with an Exif APP1 segment after the start marker, holding the orientation in
// little- or big-endian TIFF order.
Bytes withOrientation(const Bytes& jpeg, int orientation, bool bigEndian = false);
// The same bytes with the frame header claiming another size.
Bytes withClaimedSize(const Bytes& jpeg, int width, int height);

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const;
};
std::optional<Decoded> decodeFile(const std::filesystem::path& file);

void writeFile(const std::filesystem::path& file, const Bytes& bytes);

// Which quadrant colour a pixel is nearest to: 'R', 'G', 'B', 'W' or '?'.
char colourName(Rgb colour);

} // namespace testjpeg
