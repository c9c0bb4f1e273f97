#include "TestPictures.h"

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
