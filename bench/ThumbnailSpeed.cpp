// lumivista-bench-thumbnail FOLDER [RUNS]: how long the status list's thumbnail of a
// 12-megapixel camera JPEG takes, against djpeg's own 1/8-scaled decode of the same file.
//
// The picture (4000 x 3000, smooth shading with fine detail, quality 92, about what a phone
// camera writes) is made in FOLDER. Each side runs RUNS times (default 21) after one untimed
// warm-up, and its median counts:
//   - ours: LoadScaledImage for the list's icon area, in this process;
//   - djpeg -scale 1/8 -outfile /dev/null, as a process; its start-up, measured the same way
//     on an 8 x 8 JPEG, is taken off, so that only its decoding is compared.
// Goal: ours <= 1.1 x djpeg's decoding.

#include "CStatusList.h"
#include "DrawScaledImage.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A picture with what makes a photo expensive to decode: colour everywhere and detail in
// every block, not one flat colour that the coder squeezes to nothing.
QImage cameraLikePicture(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = int(noise >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 255 / width + grain, 0, 255),
                           std::clamp(y * 255 / height + grain, 0, 255),
                           std::clamp(((x / 7) ^ (y / 5)) % 256 + grain, 0, 255));
        }
    }
    return picture;
}

// Runs djpeg on the file and returns the wall-clock milliseconds, or a negative number.
double timeDjpeg(const QByteArray& file) {
    const char* arguments[] = {"djpeg",     "-scale",         "1/8",  "-outfile",
                               "/dev/null", file.constData(), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "djpeg", nullptr, nullptr, const_cast<char**>(arguments), environ) !=
        0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return millisecondsSince(start);
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumivista-bench-thumbnail FOLDER [RUNS]\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const QString photo = folder.filePath(QStringLiteral("photo-12mp.jpg"));
    const QString tiny = folder.filePath(QStringLiteral("tiny.jpg"));
    if (!cameraLikePicture(4000, 3000).save(photo, "JPEG", 92) ||
        !cameraLikePicture(8, 8).save(tiny, "JPEG", 92)) {
        std::fprintf(stderr, "lumivista-bench-thumbnail: cannot write the pictures\n");
        return 1;
    }
    const std::u16string path = photo.toStdU16String();
    const QRect area(QPoint(1, 1), CStatusList::IconSize() - QSize(2, 2));

    std::vector<double> ours;
    std::vector<double> djpeg;
    std::vector<double> startUp;
    if (LoadScaledImage(path, area).image.isNull() || timeDjpeg(QFile::encodeName(photo)) < 0 ||
        timeDjpeg(QFile::encodeName(tiny)) < 0) {
        std::fprintf(stderr, "lumivista-bench-thumbnail: a decode failed (is djpeg there?)\n");
        return 1;
    }
    // The sides take turns, so that whatever else the machine does falls on both.
    for (int run = 0; run < runs; ++run) {
        const Clock::time_point start = Clock::now();
        const ScaledImage thumbnail = LoadScaledImage(path, area);
        ours.push_back(millisecondsSince(start));
        if (thumbnail.image.isNull())
            return 1;
        djpeg.push_back(timeDjpeg(QFile::encodeName(photo)));
        startUp.push_back(timeDjpeg(QFile::encodeName(tiny)));
    }
    const double oursMedian = median(ours);
    const double djpegMedian = median(djpeg);
    const double startUpMedian = median(startUp);
    const double djpegDecode = djpegMedian - startUpMedian;
    std::printf("thumbnail of a 4000x3000 JPEG (%lld KiB) for a %dx%d area, median of %d runs:\n",
                QFileInfo(photo).size() / 1024, area.width(), area.height(), runs);
    std::printf("  LoadScaledImage                 %8.2f ms\n", oursMedian);
    std::printf("  djpeg -scale 1/8 (process)      %8.2f ms\n", djpegMedian);
    std::printf("  djpeg start-up (8x8 JPEG)       %8.2f ms\n", startUpMedian);
    std::printf("  djpeg decoding                  %8.2f ms\n", djpegDecode);
    std::printf("  ratio ours / djpeg decoding     %8.2f   (goal <= 1.10: %s)\n",
                oursMedian / djpegDecode, oursMedian <= 1.1 * djpegDecode ? "met" : "MISSED");
    return 0;
}
