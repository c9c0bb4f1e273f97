#include "TestPictures.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>

bool WritePicture(const QString& file, QSize size, QColor colour, const char* format) {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    return picture.save(file, format, 95);
}

bool WriteHalvesPicture(const QString& file, QSize size, QColor left, QColor right,
                        const char* format) {
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(right);
    QPainter(&picture).fillRect(0, 0, size.width() / 2, size.height(), left);
    return picture.save(file, format, 95);
}

QByteArray WithExifOrientation(const QByteArray& jpeg, int orientation) {
    // APP1 "Exif": a big-endian TIFF header and one IFD holding the orientation tag (0x0112,
    // SHORT, one value), with no next IFD.
    const char segment[] = {
        '\xFF', '\xE1', 0,   34,                                          // marker, length
        'E',    'x',    'i', 'f', 0, 0,                                   // identifier
        'M',    'M',    0,   42,  0, 0, 0, 8,                             // TIFF header, IFD at 8
        0,      1,                                                        // one entry
        1,      0x12,   0,   3,   0, 0, 0, 1, 0, char(orientation), 0, 0, // orientation
        0,      0,      0,   0,                                           // no next IFD
    };
    QByteArray result = jpeg.left(2); // the start-of-image marker
    result.append(segment, sizeof segment);
    result.append(jpeg.mid(2));
    return result;
}

QByteArray JpegClaimingSize(QSize claimed) {
    QImage picture(QSize(16, 16), QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "JPEG", 95))
        return {};
    // The baseline frame header: marker FF C0, length (2), precision (1), then the height and
    // the width, big-endian.
    const qsizetype frame = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (frame < 0 || frame + 9 > jpeg.size())
        return {};
    jpeg[frame + 5] = char(claimed.height() >> 8);
    jpeg[frame + 6] = char(claimed.height() & 0xFF);
    jpeg[frame + 7] = char(claimed.width() >> 8);
    jpeg[frame + 8] = char(claimed.width() & 0xFF);
    return jpeg;
}

bool WriteBytes(const QString& file, const QByteArray& bytes) {
    QFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

QRect ColouredArea(const QImage& image) {
    QRect area;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qGreen(pixel) < 128 && qAlpha(pixel) > 128)
                area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}
