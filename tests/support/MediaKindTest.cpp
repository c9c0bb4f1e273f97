/*
 * Tests MediaKindOf, which sorts a path by the extension after the last dot of its final name: jpg
 * counts as a photo, and 3gp, mp4 and avi count as video, in any ASCII letter case and for both
 * UTF-16 and UTF-8 paths.
 */
#include "MediaKind.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(MediaKindTest, GoesByTheExtensionOfTheFileNameInAnyAsciiCase) {
    // Only the final name counts, so "/p.jpg/clip" is neither. A name that is just ".jpg" is a
    // photo, while "jpeg" or a name with no dot is neither. Non-ASCII letters such as U+FF4A never
    // fold to 'j'.
    const struct {
        std::u16string path;
        MediaKind kind;
    } cases[] = {
        {u"/p/a.jpg", MediaKind::Photo},        {u"/p/IMG_0001.JPG", MediaKind::Photo},
        {u"/p/b.Jpg", MediaKind::Photo},        {u"/p/clip.3gp", MediaKind::Video},
        {u"/p/clip.MP4", MediaKind::Video},     {u"/p/clip.avi", MediaKind::Video},
        {u"/p/a.jpg.3gp", MediaKind::Video},    {u"/p/a.mp4.jpg", MediaKind::Photo},
        {u"/p/a.jpeg", MediaKind::Neither},     {u"/p/IMGjpg", MediaKind::Neither},
        {u"/p/clipmp4", MediaKind::Neither},    {u"/p/jpg", MediaKind::Neither},
        {u"/p.jpg/clip", MediaKind::Neither},   {u"/p/.jpg", MediaKind::Photo},
        {u"/p/a.", MediaKind::Neither},         {u"a.jpg", MediaKind::Photo},
        {u"/p/a.\uFF4Apg", MediaKind::Neither}, {u"/p/a.\u016Apg", MediaKind::Neither},
    };
    for (const auto& entry : cases) {
        // The trace narrows each code unit to char, which only affects the failure message.
        SCOPED_TRACE(std::string(entry.path.begin(), entry.path.end()));
        EXPECT_EQ(MediaKindOf(std::u16string_view(entry.path)), entry.kind);
    }
}

TEST(MediaKindTest, UnderstandsUtf8PathsTheSameWay) {
    EXPECT_EQ(MediaKindOf(std::string_view("/home/ann/Strand \xC3\xA9t\xC3\xA9.JPG")),
              MediaKind::Photo);
    EXPECT_EQ(MediaKindOf(std::string_view("/home/ann/clip.3gp")), MediaKind::Video);
    EXPECT_EQ(MediaKindOf(std::string_view("/home/ann/IMGjpg")), MediaKind::Neither);
    // Bytes of a longer UTF-8 sequence never pass for ASCII letters.
    EXPECT_EQ(MediaKindOf(std::string_view("/p/a.\xEF\xBD\x8Apg")), MediaKind::Neither);
}

} // namespace
