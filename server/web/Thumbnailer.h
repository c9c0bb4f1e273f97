#pragma once

#include <filesystem>

// The longer edge the upload path should ask for: the gallery's grid cells are a little over
// 160 CSS pixels high, so this stays sharp on screens of twice the usual density.
constexpr unsigned kGalleryThumbnailEdge = 320;

// Makes a JPEG thumbnail whose longer edge is at most longestEdge pixels (smaller pictures
// keep their size), turned upright by the picture's EXIF orientation. The picture is decoded
// at a reduced scale, so a large photo costs little more than its thumbnail. Pictures that
// claim more pixels than a phone camera takes are refused before decoding.
//
// Returns false and leaves nothing at destination for a file that is not a readable JPEG, a
// picture over the limits or a failure to write. The thumbnail is written under a temporary
// name in destination's folder and renamed into place, so a reader never sees half a file.
bool makeJpegThumbnail(const std::filesystem::path& source,
                       const std::filesystem::path& destination, unsigned longestEdge);
