#pragma once

#include <QImage>
#include <QRect>
#include <string>

class QImageReader;
class QPainter;

// A picture decoded to fit a rectangle: `image` is the picture at its thumbnail size, upright,
// and `target` is where it goes, inside the rectangle and centred along the axis it does not
// fill. A null image when the picture could not be read or nothing fits.
struct ScaledImage {
    QImage image;
    QRect target;
};

// The thumbnail's size and place for a picture of `picture` pixels (as shown, upright) in
// `rect`: the picture is scaled by the smaller of the two ratios, so that it fits whole, with
// the sizes truncated to whole pixels and the free space split by integer halving (the extra
// pixel, if any, falls after the picture). An empty size when either side is empty.
struct ThumbnailFit {
    QSize size;
    QRect target;
};
ThumbnailFit FitThumbnail(const QSize& picture, const QRect& rect);

// The most pixels a picture may take while it is decoded for a thumbnail (64 MiB at 4 bytes a
// pixel). A JPEG counts at the scale its decoder reduces it to, any other format whole.
inline constexpr qint64 maxDecodedPixels = 16 * 1024 * 1024;

// The size a picture stored at `stored` pixels takes while it is decoded for a thumbnail of
// `thumbnail`: a JPEG's decoder reduces it by the largest of 1/2, 1/4 and 1/8 that keeps it at
// least the thumbnail's size; other formats are decoded whole.
QSize DecodedSize(const QByteArray& format, const QSize& stored, const QSize& thumbnail);

// Decodes the picture at path straight at its thumbnail size for rect: a JPEG is decoded with
// the decoder's own DCT scaling, never whole, and a picture the camera stored turned (EXIF
// orientation) comes out upright. A picture that would take more than maxDecodedPixels to
// decode (a small file may claim any size in its header) is refused: a null image. Only a regular
// file is opened, without waiting, so a FIFO or a device never blocks. Safe on any thread.
ScaledImage LoadScaledImage(const std::u16string& path, const QRect& rect);
// The same from a reader that already has its device or file (a picture among the program's
// resources, for one).
ScaledImage LoadScaledImage(QImageReader& reader, const QRect& rect);

// Draws the picture at path fitted inside rect and centred, keeping its proportions; what the
// painter holds around it stays as it was. False, with nothing drawn, when the file cannot be
// read or decoded, or the painter is not painting.
bool DrawScaledImage(const std::u16string& path, QPainter& painter, const QRect& rect);
