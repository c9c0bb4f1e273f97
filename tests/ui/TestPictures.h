#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

// Pictures that tests make for themselves.

// A picture of one colour, or with its left and right halves in two colours, saved in that
// format (PNG or JPEG). False when it cannot be written.
bool WritePicture(const QString& file, QSize size, QColor colour, const char* format = "PNG");
bool WriteHalvesPicture(const QString& file, QSize size, QColor left, QColor right,
                        const char* format = "JPEG");

// A JPEG's bytes with an EXIF segment carrying that orientation (1 to 8) put after its start
// marker, as a camera writes it.
QByteArray WithExifOrientation(const QByteArray& jpeg, int orientation);
bool WriteBytes(const QString& file, const QByteArray& bytes);

// A small red JPEG whose frame header claims the given size instead of its own.
QByteArray JpegClaimingSize(QSize claimed);

// The smallest rectangle holding every pixel that is clearly not white; empty when none is.
QRect ColouredArea(const QImage& image);
