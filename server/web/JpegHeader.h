#pragma once

#include <cstddef>
#include <optional>
#include <span>

// What the thumbnailer needs to know about a JPEG before it decodes one: how the picture is
// meant to be turned for display (the EXIF orientation, 1 to 8, 1 when absent or unreadable)
// and whether it is progressive, which makes the decoder buffer the whole picture.
struct JpegHeader {
    int orientation = 1;
    bool progressive = false;
};

// Walks the marker segments up to the first scan. Nothing when the bytes do not start like a
// JPEG or a segment runs past the end. Every length and offset is checked against the data.
std::optional<JpegHeader> readJpegHeader(std::span<const unsigned char> data);
