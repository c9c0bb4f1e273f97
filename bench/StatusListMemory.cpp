// lumivista-bench-status-memory FOLDER [COUNT]: the memory the status list takes for COUNT
// entries (default 500) of 12-megapixel JPEGs, thumbnails decoded and kept.
//
// One 4000 x 3000 JPEG is made in FOLDER and linked COUNT times under different names, so
// every entry decodes a file of its own name. The list's control lives in an offscreen window.
// The figures are the process's resident memory (/proc/self/statm) once the list is ready
// with no entries, and again when every thumbnail is in, before and after handing freed heap
// back to the system (malloc_trim), beside what the thumbnails' pixels take and what keeping
// the decoded pictures would.

#include "CStatusList.h"
#include "ResourceUsage.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QPixmap>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

namespace {

double residentMebibytes() {
    return double(residentKibibytes()) / 1024.0;
}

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

// True once every entry shows a thumbnail of its own (the blank stand-in is transparent).
bool allThumbnailsIn(const QListView& view) {
    const QAbstractItemModel* model = view.model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QImage icon =
            model->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
        if (icon.pixelColor(icon.width() / 2, icon.height() / 2).alpha() != 255)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumivista-bench-status-memory FOLDER [COUNT]\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
    const QString photo = folder.filePath(QStringLiteral("photo-12mp.jpg"));
    {
        const QImage picture = cameraLikePicture(4000, 3000);
        if (!picture.save(photo, "JPEG", 92)) {
            std::fprintf(stderr, "lumivista-bench-status-memory: cannot write %s\n",
                         qPrintable(photo));
            return 1;
        }
    }
    std::vector<std::u16string> paths;
    for (int index = 0; index < count; ++index) {
        const QString name =
            folder.filePath(QStringLiteral("IMG_%1.JPG").arg(index, 4, 10, QLatin1Char('0')));
        QFile::remove(name);
        if (::link(QFile::encodeName(photo).constData(), QFile::encodeName(name).constData()) !=
            0) {
            std::fprintf(stderr, "lumivista-bench-status-memory: cannot link %s\n",
                         qPrintable(name));
            return 1;
        }
        paths.push_back(name.toStdU16String());
    }

    QWidget window;
    window.resize(480, 640);
    CStatusList list;
    if (!list.CreateControl(QRect(0, 0, 480, 640), &window, 1003))
        return 1;
    window.show();
    // One entry first, so that the decoder, the style and the view's first paint are counted
    // in the starting figure rather than against the entries.
    list.RemoveByKey(list.AddItem(paths.front()));
    application.processEvents();
    malloc_trim(0);
    const double before = residentMebibytes();

    QElapsedTimer timer;
    timer.start();
    for (const std::u16string& path : paths)
        list.AddItem(path);
    while (!allThumbnailsIn(*list.Control())) {
        application.processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (timer.elapsed() > 600000) {
            std::fprintf(stderr, "lumivista-bench-status-memory: thumbnails still missing\n");
            return 1;
        }
    }
    window.repaint();
    const double seconds = timer.elapsed() / 1000.0;
    const double after = residentMebibytes();
    malloc_trim(0);
    const double trimmed = residentMebibytes();

    const QSize icon = CStatusList::IconSize();
    const double thumbnails = double(count) * icon.width() * icon.height() * 4 / (1024.0 * 1024);
    const double pictures = double(count) * 4000.0 * 3000 * 4 / (1024.0 * 1024);
    std::printf(
        "status list with %d entries of 4000x3000 JPEGs (all thumbnails in after %.1f s):\n", count,
        seconds);
    std::printf("  resident before the entries         %8.1f MiB\n", before);
    std::printf("  growth with the entries             %8.1f MiB (%.1f KiB per entry)\n",
                after - before, (after - before) * 1024 / count);
    std::printf("  growth after malloc_trim            %8.1f MiB (%.1f KiB per entry)\n",
                trimmed - before, (trimmed - before) * 1024 / count);
    std::printf("  the thumbnails' own pixels          %8.1f MiB (%dx%d, 32-bit)\n", thumbnails,
                icon.width(), icon.height());
    std::printf("  keeping the decoded pictures        %8.1f MiB (for comparison)\n", pictures);
    return 0;
}
