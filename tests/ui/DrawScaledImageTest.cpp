/*
 * Tests fitting a picture into a rectangle, drawing it, and bounding how large a decode may be.
 * Helpers write a picture into the temporary folder. DrawScaledImage draws it onto a white canvas
 * a little larger than the target rectangle, and ColouredArea gives the drawn part, which is
 * compared with the expected centred fit and with FitThumbnail's target. Other cases cover EXIF
 * orientation, JPEGs decoded at reduced scale under an allocation limit, headers claiming more
 * than maxDecodedPixels, and inputs that must fail with nothing drawn.
 */
#include "DrawScaledImage.h"

#include "TemporaryEnvironment.h"
#include "TestPictures.h"

#include <QDir>
#include <QImageReader>
#include <QPainter>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class DrawScaledImageTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    // Gives the UTF-16 path form that DrawScaledImage and LoadScaledImage take.
    std::u16string file(const QString& name) const {
        return environment.path(name).toStdU16String();
    }

    // Draws the picture at path into a white canvas that holds the rectangle.
    static bool draw(const std::u16string& path, const QRect& rect, QImage& canvas) {
        // For {0, 0, 100, 90}, right() is 99 and bottom() is 89, so the canvas is 110 x 100; the
        // white margin past the rectangle shows any drawing outside it.
        canvas = QImage(rect.right() + 11, rect.bottom() + 11, QImage::Format_RGB32);
        canvas.fill(Qt::white);
        QPainter painter(&canvas);
        return DrawScaledImage(path, painter, rect);
    }

    TemporaryEnvironment environment;
};

struct FitCase {
    const char* name;
    QSize picture;
    const char* format;
    QRect rect;
    QRect expected;
};

TEST_F(DrawScaledImageTest, FitsThePictureInsideTheRectangleAndCentresIt) {
    // A square 50 x 50 is height-bound, so it becomes 90 x 90, (100 - 90) / 2 = 5 from the left. A
    // 20 x 10 picture is scaled up: width 100 / 20 = 5 beats height 90 / 10 = 9, giving 100 x 50
    // placed (90 - 50) / 2 = 20 down. An offset rectangle shifts the result by its origin. Equal
    // ratios fill the rectangle exactly.
    const FitCase cases[] = {
        // The width fills: 100 x 75, with bands of 7 pixels above and 8 below.
        {"landscape", {800, 600}, "PNG", {0, 0, 100, 90}, {0, 7, 100, 75}},
        // The height fills: 67 x 90 (67.5 truncated), 16 pixels from the left.
        {"portrait", {600, 800}, "PNG", {0, 0, 100, 90}, {16, 0, 67, 90}},
        {"square", {50, 50}, "PNG", {0, 0, 100, 90}, {5, 0, 90, 90}},
        {"smaller than the area", {20, 10}, "PNG", {0, 0, 100, 90}, {0, 20, 100, 50}},
        {"area away from the origin", {800, 600}, "PNG", {10, 20, 100, 90}, {10, 27, 100, 75}},
        {"JPEG", {800, 600}, "JPEG", {0, 0, 100, 90}, {0, 7, 100, 75}},
        {"equal ratios", {200, 180}, "PNG", {3, 4, 100, 90}, {3, 4, 100, 90}},
    };
    for (const FitCase& fit : cases) {
        SCOPED_TRACE(fit.name);
        const QString name = QStringLiteral("picture.") + QString::fromLatin1(fit.format);
        ASSERT_TRUE(WritePicture(environment.path(name), fit.picture, Qt::red, fit.format));
        QImage canvas;
        ASSERT_TRUE(draw(file(name), fit.rect, canvas));
        EXPECT_EQ(ColouredArea(canvas), fit.expected);
        // The computed fit must match the pixels actually drawn.
        EXPECT_EQ(FitThumbnail(fit.picture, fit.rect).target, fit.expected);
    }
}

TEST_F(DrawScaledImageTest, TurnsAPictureUprightAsItsExifOrientationSays) {
    // Stored 800 x 600 with its left half red: turned a quarter clockwise (6) the red half is
    // on top, turned anticlockwise (8) at the bottom, and either way it shows 600 x 800.
    ASSERT_TRUE(WriteHalvesPicture(environment.path(QStringLiteral("plain.jpg")), {800, 600},
                                   Qt::red, Qt::blue));
    // The plain JPEG's bytes are read once so each case writes a copy with only its orientation
    // tag added.
    QFile plain(environment.path(QStringLiteral("plain.jpg")));
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    const QByteArray jpeg = plain.readAll();

    const struct {
        int orientation;
        QColor top;
        QColor bottom;
    } cases[] = {{6, Qt::red, Qt::blue}, {8, Qt::blue, Qt::red}};
    for (const auto& turned : cases) {
        SCOPED_TRACE(turned.orientation);
        const QString name = QStringLiteral("turned%1.jpg").arg(turned.orientation);
        ASSERT_TRUE(
            WriteBytes(environment.path(name), WithExifOrientation(jpeg, turned.orientation)));
        QImage canvas;
        ASSERT_TRUE(draw(file(name), {0, 0, 100, 90}, canvas));
        // Either turn shows 600 x 800, so it fits like the portrait case: 67 x 90 placed 16 from
        // the left.
        EXPECT_EQ(ColouredArea(canvas), QRect(16, 0, 67, 90));
        // JPEG colours are lossy, so only red and blue are compared, with 40 of slack each; the
        // points are mid-width, near the top (y 10) and the bottom (y 80).
        const auto near = [](QColor seen, QColor expected) {
            return std::abs(seen.red() - expected.red()) < 40 &&
                   std::abs(seen.blue() - expected.blue()) < 40;
        };
        EXPECT_TRUE(near(canvas.pixelColor(50, 10), turned.top));
        EXPECT_TRUE(near(canvas.pixelColor(50, 80), turned.bottom));
    }
}

TEST_F(DrawScaledImageTest, DecodesALargeJpegAtThumbnailSizeWithoutAFullDecode) {
    // 4000 x 3000 takes 46 MiB decoded whole; at the decoder's 1/8 scale it takes 0.7 MiB, so
    // a limit of 2 MiB lets only a scaled decode through.
    const QString name = QStringLiteral("large.jpg");
    ASSERT_TRUE(WritePicture(environment.path(name), {4000, 3000}, Qt::red, "JPEG"));
    const int previousLimit = QImageReader::allocationLimit();
    // Qt takes this limit in megabytes; it is restored right after the load so later tests keep
    // the previous limit.
    QImageReader::setAllocationLimit(2);
    const ScaledImage scaled = LoadScaledImage(file(name), {0, 0, 100, 90});
    QImageReader::setAllocationLimit(previousLimit);
    // The decode lands at thumbnail size itself, 100 x 75, placed as in the landscape fit.
    EXPECT_EQ(scaled.image.size(), QSize(100, 75));
    EXPECT_EQ(scaled.target, QRect(0, 7, 100, 75));
}

// For JPEG the cases show the smallest decoder scale of 1/2, 1/4 or 1/8 that still covers the
// thumbnail, rounded up. For example, 300 x 200 halves to 150 x 100, because a quarter (75 x 50)
// would be under 100 x 66; 801 x 601 at 1/8 gives 101 x 76; 150 x 100 cannot halve and stays
// whole. Other formats count whole.
TEST(DecodedSizeTest, AJpegCountsAtItsDecoderScaleOtherFormatsWhole) {
    const struct {
        const char* format;
        QSize stored;
        QSize thumbnail;
        QSize expected;
    } cases[] = {
        {"jpeg", {4000, 3000}, {100, 75}, {500, 375}},
        {"jpeg", {60000, 60000}, {100, 100}, {7500, 7500}},
        {"jpeg", {300, 200}, {100, 66}, {150, 100}},
        {"jpeg", {801, 601}, {100, 75}, {101, 76}},
        {"jpeg", {150, 100}, {100, 66}, {150, 100}},
        {"png", {4000, 3000}, {100, 75}, {4000, 3000}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.format);
        EXPECT_EQ(DecodedSize(each.format, each.stored, each.thumbnail), each.expected);
    }
}

// A small file whose header claims a picture too large to decode within the bound is refused
// before any decoding.
TEST_F(DrawScaledImageTest, RefusesAPictureTooLargeToDecode) {
    const struct {
        const char* name;
        QSize claimed;
    } cases[] = {
        {"huge.jpg", {60000, 60000}},
        {"wide.jpg", {65000, 20000}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const QString name = QString::fromLatin1(each.name);
        // Only the header claims the size, so a refusal here comes before any decoding.
        ASSERT_TRUE(WriteBytes(environment.path(name), JpegClaimingSize(each.claimed)));
        const QSize decoded = DecodedSize("jpeg", each.claimed, {100, 90});
        // Even at decoder scale the claim exceeds the bound; for example, 60000 x 60000 counts as
        // 7500 x 7500, which is 56,250,000 pixels.
        EXPECT_GT(qint64(decoded.width()) * decoded.height(), maxDecodedPixels);
        EXPECT_TRUE(LoadScaledImage(file(name), {0, 0, 100, 90}).image.isNull());
    }
    // A real picture below the bound whole is still decoded, at its thumbnail size.
    ASSERT_TRUE(
        WritePicture(environment.path(QStringLiteral("fine.jpg")), {4000, 3000}, Qt::red, "JPEG"));
    // 4000 x 3000 counts as 500 x 375, below the bound, so it decodes and fits to 100 x 75.
    EXPECT_EQ(LoadScaledImage(file(QStringLiteral("fine.jpg")), {0, 0, 100, 90}).image.size(),
              QSize(100, 75));
}

TEST_F(DrawScaledImageTest, DrawsNothingForWhatIsNoReadablePicture) {
    ASSERT_TRUE(WriteBytes(environment.path(QStringLiteral("garbage.jpg")),
                           QByteArray("\xFF\xD8\xFF this is no picture")));
    ASSERT_TRUE(WriteBytes(environment.path(QStringLiteral("empty.jpg")), {}));
    ASSERT_TRUE(QDir(environment.path()).mkdir(QStringLiteral("folder.jpg")));
    // A FIFO without a writer: opening it for reading the ordinary way would wait for ever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(environment.path(QStringLiteral("fifo.jpg"))), 0600), 0);
    ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("real.png")), {8, 8}, Qt::red));

    // The part before the NUL names a real picture, so this case shows the whole path is refused
    // rather than cut short at the NUL.
    std::u16string withNul = file(QStringLiteral("real.png"));
    withNul += u'\0';
    withNul += u"x";
    const struct {
        const char* name;
        std::u16string path;
    } cases[] = {
        {"undecodable", file(QStringLiteral("garbage.jpg"))},
        {"empty file", file(QStringLiteral("empty.jpg"))},
        {"missing", file(QStringLiteral("missing.jpg"))},
        {"folder", file(QStringLiteral("folder.jpg"))},
        {"FIFO", file(QStringLiteral("fifo.jpg"))},
        {"NUL inside the path", withNul},
        {"empty path", u""},
    };
    for (const auto& unreadable : cases) {
        SCOPED_TRACE(unreadable.name);
        QImage canvas;
        // draw still makes the white canvas before the call, so an empty coloured area shows that
        // nothing was painted.
        EXPECT_FALSE(draw(unreadable.path, {0, 0, 100, 90}, canvas));
        EXPECT_TRUE(ColouredArea(canvas).isEmpty());
    }
}

TEST_F(DrawScaledImageTest, FailsWithoutAnAreaOrAnActivePainter) {
    const QString name = QStringLiteral("picture.png");
    ASSERT_TRUE(WritePicture(environment.path(name), {80, 60}, Qt::red));
    QImage canvas;
    // Zero width fails; right() is -1 here, so the canvas is 10 x 100 and stays white.
    EXPECT_FALSE(draw(file(name), {0, 0, 0, 90}, canvas));
    EXPECT_TRUE(ColouredArea(canvas).isEmpty());
    QPainter inactive;
    // A QPainter with no device is not active, and the call must fail rather than draw.
    EXPECT_FALSE(DrawScaledImage(file(name), inactive, {0, 0, 100, 90}));
}

} // namespace
