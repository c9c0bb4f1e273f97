#pragma once

#include <string_view>

// What a file is to the program, by its name alone.
enum class MediaKind { Photo, Video, Neither };

// Decided by the extension: the text after the last "." of the file name (the part of the path
// after its last "/"), compared without regard to ASCII letter case. "jpg" is a photo; "3gp",
// "mp4" and "avi" are videos; anything else, a name without a dot included, is neither. A
// letter outside ASCII never stands for an ASCII one.
MediaKind MediaKindOf(std::u16string_view path);
// The same for a path given as UTF-8 bytes.
MediaKind MediaKindOf(std::string_view path);
