// lumivista-bench-status-list prepare COUNT | run: the main window opening with a queue of COUNT
// pictures (bench/status-list.sh). It runs in the home, settings and state folders it is given
// (XDG_*), under QT_QPA_PLATFORM=offscreen, with a service address where nothing listens.
//
// prepare makes small JPEGs under ~/Pictures, links them COUNT times under names of their own,
// and writes the queue file with a row for each, as if the program had accepted them and
// stopped. run is one turn: it starts the program as its main does (its window maximised on the
// offscreen screen), which reads the queue back, and prints one line of figures:
//
//   start-ms shown-ms rss-kib fill-stall-ms scroll-stall-ms publish-stall-ms settled-rss-kib
//
// start-ms: from the start of main to the list holding every entry; shown-ms: to every entry on
// screen showing its thumbnail; rss-kib: the process's peak resident memory; the stalls: the
// largest lateness of a 1 ms timer on the interface thread while the list fills (from the
// window's creation on), while it is scrolled from top to bottom in 200 steps, and while 500
// pictures are marked published one after the other, as the controller does; settled-rss-kib:
// the resident memory at the end, once the loading's own buffers are gone.

#include "AccountRegistration.h"
#include "CMainApp.h"
#include "CMainWnd.h"
#include "QueueStore.h"
#include "ResourceUsage.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The largest lateness of a 1 ms timer on this thread since the last reset.
class StallMeter final {
public:
    StallMeter() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            const double late = std::chrono::duration<double, std::milli>(now - last).count() - 1.0;
            longest = std::max(longest, late);
            last = now;
        });
    }
    void start() {
        reset();
        timer.start();
    }
    // The longest stall since the last reset, with the time since the last tick counted as one.
    double take() {
        const double late =
            std::chrono::duration<double, std::milli>(Clock::now() - last).count() - 1.0;
        const double result = std::max(longest, late);
        reset();
        return result;
    }

private:
    void reset() {
        longest = 0;
        last = Clock::now();
    }

    QTimer timer;
    Clock::time_point last = Clock::now();
    double longest = 0;
};

// Runs the event loop until done holds, or gives up after a minute.
bool runUntil(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 60000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

bool thumbnailsOnScreen(QListView& view) {
    const QRect shown = view.viewport()->rect();
    const QModelIndex first =
        view.indexAt(QPoint(view.gridSize().width() / 2, view.gridSize().height() / 2));
    if (!first.isValid())
        return false;
    for (int row = first.row(); row < view.model()->rowCount(); ++row) {
        const QModelIndex index = view.model()->index(row, 0);
        if (!view.visualRect(index).intersects(shown))
            break;
        const QImage icon = index.data(Qt::DecorationRole).value<QPixmap>().toImage();
        if (icon.pixelColor(icon.width() / 2, icon.height() / 2).alpha() != 255)
            return false;
    }
    return true;
}

int prepare(int count) {
    const QDir pictures(QDir::home().filePath(QStringLiteral("Pictures")));
    if (!pictures.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "lumivista-bench-status-list: cannot make %s\n",
                     qPrintable(pictures.path()));
        return 1;
    }
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(70, 130, 200));
    // A file system allows only so many links to one file (ext4: 65,000).
    constexpr int linksPerFile = 10000;
    QString original;
    std::vector<queue::QueuedPicture> rows;
    rows.reserve(std::size_t(count));
    for (int index = 0; index < count; ++index) {
        if (index % linksPerFile == 0) {
            original =
                pictures.filePath(QStringLiteral("original-%1.jpg").arg(index / linksPerFile));
            if (!picture.save(original, "JPEG", 85))
                return 1;
        }
        const QByteArray name = QFile::encodeName(
            pictures.filePath(QStringLiteral("IMG_%1.JPG").arg(index, 6, 10, QLatin1Char('0'))));
        struct stat info {};
        if (::link(QFile::encodeName(original).constData(), name.constData()) != 0 ||
            ::stat(name.constData(), &info) != 0) {
            std::fprintf(stderr, "lumivista-bench-status-list: cannot link %s: %s\n",
                         name.constData(), std::strerror(errno));
            return 1;
        }
        queue::QueuedPicture row;
        row.path = name.toStdString();
        row.file = {std::uint64_t(info.st_dev), std::uint64_t(info.st_ino),
                    std::int64_t(info.st_size),
                    std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
        rows.push_back(std::move(row));
    }
    const auto store = queue::QueueStore::open(queue::QueueStore::defaultPath());
    if (store == nullptr || !store->add(rows)) {
        std::fprintf(stderr, "lumivista-bench-status-list: cannot write the queue\n");
        return 1;
    }
    SettingsStore settings(SettingsStore::defaultHivePath());
    // An account, so that no welcome page comes first, and the manual mode, so that no watching
    // or catch-up adds to what is measured.
    if (!StoreRegistration(settings, u"", u"anna", u"secret", u"T-1") ||
        !settings.setOperatingMode(Manual)) {
        std::fprintf(stderr, "lumivista-bench-status-list: cannot write the settings\n");
        return 1;
    }
    return 0;
}

int run(const Clock::time_point started, int expected) {
    StallMeter stalls;
    // Started as the program starts: its queue file, its window shown maximised.
    CMainApp program({});
    if (!program.InitInstance())
        return 1;
    CMainWnd& window = *program.getMainWindow();
    stalls.start();

    QListView& view = *window.list().Control();
    const auto since = [started] {
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    if (!runUntil([&] { return view.model()->rowCount() >= expected; })) {
        std::fprintf(stderr, "lumivista-bench-status-list: the list holds %d entries of %d\n",
                     view.model()->rowCount(), expected);
        return 1;
    }
    QApplication::processEvents();
    const double listed = since();
    if (!runUntil([&] { return thumbnailsOnScreen(view); }))
        return 1;
    const double shown = since();
    const double fillStall = stalls.take();

    // Top to bottom, a step per turn of the event loop, each step painted.
    QScrollBar& bar = *view.verticalScrollBar();
    bar.setValue(bar.minimum());
    QApplication::processEvents();
    stalls.take();
    const int steps = 200;
    for (int step = 1; step <= steps; ++step) {
        bar.setValue(bar.minimum() + int(qint64(bar.maximum() - bar.minimum()) * step / steps));
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(5);
        while (Clock::now() < until)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double scrollStall = stalls.take();

    // The oldest 500 published, one per turn, as the controller shows them.
    bar.setValue(bar.minimum());
    QApplication::processEvents();
    stalls.take();
    const std::vector<CStatusList::Key> keys = window.list().Keys();
    const auto now = std::chrono::system_clock::now();
    for (std::size_t index = 0; index < 500 && index < keys.size(); ++index) {
        window.markPublished(keys[index], now);
        QApplication::processEvents();
    }
    const double publishStall = stalls.take();

    std::printf("%.1f %.1f %llu %.1f %.1f %.1f %llu\n", listed, shown,
                static_cast<unsigned long long>(peakResidentKibibytes()), fillStall, scrollStall,
                publishStall, static_cast<unsigned long long>(residentKibibytes()));
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    const Clock::time_point started = Clock::now();
    QApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "prepare") == 0 && std::atoi(argv[2]) > 0)
        return prepare(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "run") == 0 && std::atoi(argv[2]) > 0)
        return run(started, std::atoi(argv[2]));
    std::fprintf(stderr, "usage: lumivista-bench-status-list prepare COUNT | run COUNT\n");
    return 2;
}
