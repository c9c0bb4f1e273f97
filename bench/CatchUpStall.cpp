// lumivista-bench-catch-up-stall prepare COUNT | run COUNT: the interface thread while the
// program starts and its catch-up finds COUNT new pictures (bench/catch-up-stall.sh). It runs in
// the home, settings and state folders it is given (XDG_*), under QT_QPA_PLATFORM=offscreen,
// with a service address where nothing listens.
//
// prepare keeps a watch point in the queue file, as a program that stopped a moment ago would
// have, then makes COUNT small JPEGs in folders of 100 under ~/Pictures, each a file of its
// own. run is one turn: it starts the program as its main does, in the automatic mode, whose
// catch-up finds the pictures, lets each settle and queues it, and prints one line of figures:
//
//   queued-ms longest-stall-ms stalls-over-50-ms
//
// queued-ms: from the start to every picture in the list; the stalls: the lateness of a 1 ms
// timer on the interface thread from the window's creation on, the largest, and how many were
// over 50 ms.

#include "AccountRegistration.h"
#include "CMainApp.h"
#include "CMainWnd.h"
#include "QueueStore.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

// The lateness of a 1 ms timer on this thread: the largest, and how many were over a bound.
class StallMeter final {
public:
    explicit StallMeter(double boundMs) : boundMs(boundMs) {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] { note(); });
    }
    void start() {
        last = Clock::now();
        timer.start();
    }
    // The time since the last tick counts as one more.
    void stop() {
        note();
        timer.stop();
    }
    double longest = 0;
    int overBound = 0;

private:
    void note() {
        const Clock::time_point now = Clock::now();
        const double late = std::chrono::duration<double, std::milli>(now - last).count() - 1.0;
        longest = std::max(longest, late);
        if (late > boundMs)
            ++overBound;
        last = now;
    }

    QTimer timer;
    Clock::time_point last = Clock::now();
    double boundMs;
};

// Runs the event loop until done holds, or gives up after limitMs.
bool runUntil(const std::function<bool()>& done, qint64 limitMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limitMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int prepare(int count) {
    // Kept before the pictures are made, with a margin for the file system's coarse clock: they
    // are all news.
    const auto store = queue::QueueStore::open(queue::QueueStore::defaultPath());
    if (store == nullptr || !store->setWatchPoint(wallMs() - 2'000)) {
        std::fprintf(stderr, "lumivista-bench-catch-up-stall: cannot write the queue\n");
        return 1;
    }
    SettingsStore settings(SettingsStore::defaultHivePath());
    // An account, so that no welcome page comes first, and the automatic mode, whose start
    // catches up.
    if (!StoreRegistration(settings, u"", u"anna", u"secret", u"T-1") ||
        !settings.setOperatingMode(Silent)) {
        std::fprintf(stderr, "lumivista-bench-catch-up-stall: cannot write the settings\n");
        return 1;
    }
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(70, 130, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "JPEG", 85))
        return 1;
    const QDir pictures(QDir::home().filePath(QStringLiteral("Pictures")));
    constexpr int perFolder = 100;
    for (int index = 0; index < count; ++index) {
        const QString folder = pictures.filePath(
            QStringLiteral("Roll %1").arg(index / perFolder, 4, 10, QLatin1Char('0')));
        if (index % perFolder == 0 && !QDir().mkpath(folder))
            return 1;
        const QString name =
            QDir(folder).filePath(QStringLiteral("IMG_%1.JPG").arg(index, 6, 10, QLatin1Char('0')));
        std::ofstream file(QFile::encodeName(name).toStdString(), std::ios::binary);
        file.write(bytes.constData(), bytes.size());
        if (!file) {
            std::fprintf(stderr, "lumivista-bench-catch-up-stall: cannot write %s\n",
                         qPrintable(name));
            return 1;
        }
    }
    return 0;
}

int run(int expected) {
    // Started as the program starts: its queue file, its window shown.
    CMainApp program({});
    StallMeter stalls(50.0);
    QElapsedTimer since;
    since.start();
    if (!program.InitInstance())
        return 1;
    // From the window's creation on: the catch-up starts there, on the queue's thread.
    stalls.start();
    CMainWnd& window = *program.getMainWindow();
    QListView& view = *window.list().Control();
    // Generous: before the lookups were indexed, a catch-up this size took minutes.
    if (!runUntil([&] { return view.model()->rowCount() >= expected; }, 30 * 60'000)) {
        std::fprintf(stderr, "lumivista-bench-catch-up-stall: the list holds %d entries of %d\n",
                     view.model()->rowCount(), expected);
        return 1;
    }
    QApplication::processEvents();
    stalls.stop();
    std::printf("%lld %.1f %d\n", static_cast<long long>(since.elapsed()), stalls.longest,
                stalls.overBound);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "prepare") == 0 && std::atoi(argv[2]) > 0)
        return prepare(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "run") == 0 && std::atoi(argv[2]) > 0)
        return run(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: lumivista-bench-catch-up-stall prepare COUNT | run COUNT\n");
    return 2;
}
