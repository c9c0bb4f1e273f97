#include "DrawScaledImage.h"

#include "TextConversion.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

ThumbnailFit FitThumbnail(const QSize& picture, const QRect& rect) {
    if (picture.isEmpty() || rect.isEmpty())
        return {};
    const double rx = double(rect.width()) / picture.width();
    const double ry = double(rect.height()) / picture.height();
    const double scale = rx < ry ? rx : ry;
    const auto tw = static_cast<std::int32_t>(picture.width() * scale);
    const auto th = static_cast<std::int32_t>(picture.height() * scale);
    if (tw <= 0 || th <= 0)
        return {};
    // The axis the picture fills keeps the rectangle's extent; the other is centred. Exact
    // floating-point equality is meant: with equal ratios the width counts as filling.
    if (scale == rx) {
        const int top = rect.top() + (rect.height() - th) / 2;
        return {QSize(tw, th), QRect(rect.left(), top, rect.width(), th)};
    }
    const int left = rect.left() + (rect.width() - tw) / 2;
    return {QSize(tw, th), QRect(left, rect.top(), tw, rect.height())};
}

QSize DecodedSize(const QByteArray& format, const QSize& stored, const QSize& thumbnail) {
    if (format != "jpeg" || thumbnail.isEmpty())
        return stored;
    const int ratio =
        std::min(stored.width() / thumbnail.width(), stored.height() / thumbnail.height());
    int denominator = 1;
    for (const int candidate : {2, 4, 8}) {
        if (ratio >= candidate)
            denominator = candidate;
    }
    // The decoder rounds each side up.
    return {(stored.width() + denominator - 1) / denominator,
            (stored.height() + denominator - 1) / denominator};
}

namespace {

bool withinDecodeBound(const QSize& size) {
    return qint64(size.width()) * qint64(size.height()) <= maxDecodedPixels;
}

} // namespace

ScaledImage LoadScaledImage(QImageReader& reader, const QRect& rect) {
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (!stored.isValid()) {
        // A format that cannot tell its size before decoding is decoded whole, then scaled;
        // the reader's own allocation limit is all that bounds it.
        const QImage whole = reader.read();
        const ThumbnailFit fit = FitThumbnail(whole.size(), rect);
        if (fit.size.isEmpty())
            return {};
        return {whole.scaled(fit.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                fit.target};
    }
    // The size the reader reports is the picture as stored; a camera held upright stores it
    // turned by a quarter and says so in its EXIF orientation, which the reader applies after
    // decoding. The fit is worked out on the picture as shown, and the decoder is asked for
    // the stored picture's sides in their stored order.
    const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    const ThumbnailFit fit = FitThumbnail(turned ? stored.transposed() : stored, rect);
    if (fit.size.isEmpty())
        return {};
    const QSize scaledSize = turned ? fit.size.transposed() : fit.size;
    if (!withinDecodeBound(DecodedSize(reader.format(), stored, scaledSize)))
        return {};
    reader.setScaledSize(scaledSize);
    QImage image = reader.read();
    if (image.isNull())
        return {};
    return {std::move(image), fit.target};
}

namespace {

// Pictures up to this size are read whole before decoding: the JPEG decoder then works
// straight from memory instead of asking for the file 4 KiB at a time, which takes about a
// tenth off a camera picture's thumbnail. Larger files are read as the decoder goes.
constexpr off_t wholeReadLimit = 64 * 1024 * 1024;

// The file's bytes, up to the limit, or null when a read fails or the file grew past it
// while being read.
QByteArray readWhole(int descriptor, off_t expectedSize) {
    QByteArray bytes;
    bytes.resize(qsizetype(expectedSize) + 1);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got =
            ::read(descriptor, bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        filled += got;
    }
    // The extra byte tells a file that grew while it was read; the streaming path takes it.
    if (filled > expectedSize)
        return {};
    bytes.truncate(filled);
    return bytes;
}

} // namespace

ScaledImage LoadScaledImage(const std::u16string& path, const QRect& rect) {
    const std::string name = WideToUtf8(path);
    // A NUL inside the path would end the name early and open some other file.
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer; only a regular file is read.
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return {};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return {};
    }
    if (status.st_size <= wholeReadLimit) {
        QByteArray bytes = readWhole(descriptor, status.st_size);
        if (!bytes.isNull()) {
            ::close(descriptor);
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            return LoadScaledImage(reader, rect);
        }
        if (::lseek(descriptor, 0, SEEK_SET) != 0) {
            ::close(descriptor);
            return {};
        }
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return {};
    }
    QImageReader reader(&file);
    return LoadScaledImage(reader, rect);
}

bool DrawScaledImage(const std::u16string& path, QPainter& painter, const QRect& rect) {
    if (!painter.isActive())
        return false;
    const ScaledImage scaled = LoadScaledImage(path, rect);
    if (scaled.image.isNull())
        return false;
    painter.drawImage(scaled.target, scaled.image);
    return true;
}
