/*
 * Classifies a path by its extension, with one template serving UTF-16 and byte paths alike.
 */
#include "MediaKind.h"

#include <algorithm>

namespace {

// Lowers only the ASCII capitals of text, so expected must be written in lower case; the lengths
// must match as well.
template <class Character>
bool SameIgnoringAsciiCase(std::basic_string_view<Character> text, std::string_view expected) {
    return std::equal(text.begin(), text.end(), expected.begin(), expected.end(),
                      [](Character character, char wanted) {
                          if (character >= 'A' && character <= 'Z')
                              character = static_cast<Character>(character - 'A' + 'a');
                          return character == static_cast<Character>(wanted);
                      });
}

// Only "/" splits the path, so a dot before it never counts. "dir.x/clip.MP4" gives the extension
// "MP4", a Video, and a bare ".jpg" is a Photo because an empty stem is allowed.
template <class Character> MediaKind KindOf(std::basic_string_view<Character> path) {
    const std::size_t separator = path.rfind(Character('/'));
    const auto name = separator == path.npos ? path : path.substr(separator + 1);
    const std::size_t dot = name.rfind(Character('.'));
    if (dot == name.npos)
        return MediaKind::Neither;
    const auto extension = name.substr(dot + 1);
    if (SameIgnoringAsciiCase(extension, "jpg"))
        return MediaKind::Photo;
    for (const std::string_view video : {"3gp", "mp4", "avi"}) {
        if (SameIgnoringAsciiCase(extension, video))
            return MediaKind::Video;
    }
    return MediaKind::Neither;
}

} // namespace

MediaKind MediaKindOf(std::u16string_view path) {
    return KindOf(path);
}

MediaKind MediaKindOf(std::string_view path) {
    return KindOf(path);
}
