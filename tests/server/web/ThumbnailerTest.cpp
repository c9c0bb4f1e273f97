/*
 * Checks makeJpegThumbnail end to end on real files in a temporary folder. Generated quadrant
 * pictures, with and without Exif orientation, must come back scaled to the requested longest edge
 * and turned upright, judged by the colours at the four quadrant centres. Inputs it cannot or must
 * not decode, and a missing destination folder, must give false and leave the folder unchanged.
 */
#include "Thumbnailer.h"

#include "TemporaryFolder.h"
#include "TestJpeg.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using testjpeg::Bytes;

// Sorted, so the comparison does not depend on directory iteration order.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ThumbnailCase {
    std::string name;
    int width;
    int height;
    int orientation; // 0: no Exif segment at all
    bool bigEndian;
    bool progressive;
    // The thumbnail's longer side is expected at this length, unless the picture is already
    // smaller, as in SmallerThanThumbnail.
    unsigned longestEdge;
    int expectedWidth;
    int expectedHeight;
    // The colours seen in the top-left, top-right, bottom-left and bottom-right quadrants.
    std::string corners;
};

class ThumbnailerTest : public testing::TestWithParam<ThumbnailCase> {};

TEST_P(ThumbnailerTest, ScalesAndTurnsUpright) {
    const ThumbnailCase& test = GetParam();
    TemporaryFolder folder;
    Bytes jpeg = testjpeg::quadrants(test.width, test.height, test.progressive);
    if (test.orientation != 0)
        jpeg = testjpeg::withOrientation(jpeg, test.orientation, test.bigEndian);
    testjpeg::writeFile(folder.path() / "source", jpeg);

    ASSERT_TRUE(
        makeJpegThumbnail(folder.path() / "source", folder.path() / "thumb", test.longestEdge));
    const auto thumbnail = testjpeg::decodeFile(folder.path() / "thumb");
    ASSERT_TRUE(thumbnail.has_value());
    EXPECT_EQ(thumbnail->width, test.expectedWidth);
    EXPECT_EQ(thumbnail->height, test.expectedHeight);
    // Quarter points are the quadrant centres, away from the blended borders. A 200 x 150
    // thumbnail is sampled at x 50 and 150 and at y 37 and 112.
    const int left = thumbnail->width / 4;
    const int right = thumbnail->width * 3 / 4;
    const int top = thumbnail->height / 4;
    const int bottom = thumbnail->height * 3 / 4;
    const std::string corners = {testjpeg::colourName(thumbnail->at(left, top)),
                                 testjpeg::colourName(thumbnail->at(right, top)),
                                 testjpeg::colourName(thumbnail->at(left, bottom)),
                                 testjpeg::colourName(thumbnail->at(right, bottom))};
    EXPECT_EQ(corners, test.corners);
    // Only the thumbnail is added: no temporary file is left behind.
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"source", "thumb"}));
}

// Sizes keep the aspect ratio: 1600 x 1200 at 200 gives 200 x 150, and orientations 5 to 8 swap
// this to 150 x 200. BelowOneEighth asks for 256/4000 = 0.064 of the width. Corners are the
// quadrant colours after the Exif turn or mirror; for example, orientation 2 swaps left and right,
// turning RGBW into GRWB. The final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Pictures, ThumbnailerTest,
    testing::Values(
        ThumbnailCase{"Landscape", 1600, 1200, 0, false, false, 200, 200, 150, "RGBW"},
        ThumbnailCase{"Upright", 1600, 1200, 1, false, false, 200, 200, 150, "RGBW"},
        ThumbnailCase{"Mirrored", 1600, 1200, 2, false, false, 200, 200, 150, "GRWB"},
        ThumbnailCase{"UpsideDown", 1600, 1200, 3, false, false, 200, 200, 150, "WBGR"},
        ThumbnailCase{"MirroredUpsideDown", 1600, 1200, 4, false, false, 200, 200, 150, "BWRG"},
        ThumbnailCase{"Transposed", 1600, 1200, 5, false, false, 200, 150, 200, "RBGW"},
        ThumbnailCase{"QuarterClockwise", 1600, 1200, 6, false, false, 200, 150, 200, "BRWG"},
        ThumbnailCase{"QuarterClockwiseBigEndian", 1600, 1200, 6, true, false, 200, 150, 200,
                      "BRWG"},
        ThumbnailCase{"Transversed", 1600, 1200, 7, false, false, 200, 150, 200, "WGBR"},
        ThumbnailCase{"QuarterAnticlockwise", 1600, 1200, 8, false, false, 200, 150, 200, "GWRB"},
        ThumbnailCase{"Portrait", 600, 1000, 0, false, false, 250, 150, 250, "RGBW"},
        ThumbnailCase{"BelowOneEighth", 4000, 3000, 0, false, false, 256, 256, 192, "RGBW"},
        ThumbnailCase{"SmallerThanThumbnail", 120, 90, 0, false, false, 200, 120, 90, "RGBW"},
        ThumbnailCase{"Progressive", 1600, 1200, 6, false, true, 200, 150, 200, "BRWG"}),
    [](const testing::TestParamInfo<ThumbnailCase>& info) { return info.param.name; });

TEST(ThumbnailerRefusalTest, WritesNothingForWhatItCannotOrMustNotDecode) {
    const Bytes good = testjpeg::quadrants(64, 48);
    struct Case {
        std::string name;
        Bytes content; // written as the source unless `setUp` makes it
        unsigned longestEdge;
        // A lambda without captures converts to this pointer. When the pointer is set, it makes
        // the source instead of `content` being written.
        void (*setUp)(const fs::path& source);
    };
    // The claimed-size cases keep the 64 x 48 image data but declare a far larger frame. The
    // folder and FIFO cases give a source that is not a regular file, and "missing" gives none at
    // all.
    const Case cases[] = {
        {"not a JPEG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0}, 100, nullptr},
        {"empty file", {}, 100, nullptr},
        {"truncated", Bytes(good.begin(), good.begin() + good.size() / 2), 100, nullptr},
        {"claims 60000 x 60000", testjpeg::withClaimedSize(good, 60000, 60000), 100, nullptr},
        {"claims 9000 x 9000", testjpeg::withClaimedSize(good, 9000, 9000), 100, nullptr},
        {"progressive claiming 5000 x 5000",
         testjpeg::withClaimedSize(testjpeg::quadrants(64, 48, true), 5000, 5000), 100, nullptr},
        {"zero longest edge", good, 0, nullptr},
        {"a folder", {}, 100, [](const fs::path& source) { fs::create_directory(source); }},
        {"a FIFO", {}, 100, [](const fs::path& source) { ::mkfifo(source.c_str(), 0600); }},
        {"missing", {}, 100, [](const fs::path&) {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a fresh folder, so no leftover file from one case can affect the next
        // comparison.
        TemporaryFolder folder;
        const fs::path source = folder.path() / "source";
        if (test.setUp)
            test.setUp(source);
        else
            testjpeg::writeFile(source, test.content);
        // Taken after setup, so only files created by the call itself would show up as a
        // difference.
        const auto before = namesIn(folder.path());
        EXPECT_FALSE(makeJpegThumbnail(source, folder.path() / "thumb", test.longestEdge));
        EXPECT_EQ(namesIn(folder.path()), before);
    }
}

TEST(ThumbnailerRefusalTest, FailsWhenTheDestinationFolderIsMissing) {
    TemporaryFolder folder;
    testjpeg::writeFile(folder.path() / "source", testjpeg::quadrants(64, 48));
    // The failed attempt must not stop the same source from making a thumbnail 32 pixels wide once
    // the destination folder exists.
    EXPECT_FALSE(
        makeJpegThumbnail(folder.path() / "source", folder.path() / "missing" / "thumb", 32));
    EXPECT_TRUE(makeJpegThumbnail(folder.path() / "source", folder.path() / "thumb", 32));
    EXPECT_EQ(testjpeg::decodeFile(folder.path() / "thumb")->width, 32);
}

} // namespace
