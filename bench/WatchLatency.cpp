// How long a new picture waits between its writer closing it and the watcher's report.
//
//   lumivista-bench-watch-latency [PICTURES [SPACING_MS]]    (defaults 100 and 37)
//
// A real CPictureWatcher (system clock and timers, real inotify, leases) watches a temporary
// folder; the program writes PICTURES pictures of 256 KiB each, one every SPACING_MS
// milliseconds, from its own event loop, and times each from its close to its report. The
// settle second is the floor: the goal is a median and a worst case between 1,000 and
// 1,100 ms. Every picture must be reported exactly once.

#include "CPictureWatcher.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "TemporaryFolder.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Owner final : public QObject {
public:
    std::map<std::u16string, Clock::time_point> closed;
    std::vector<double> latencies;
    int duplicates = 0;
    int expected = 0;

protected:
    bool event(QEvent* event) override {
        auto* message = dynamic_cast<ProgramEvent*>(event);
        if (message == nullptr || message->message() != MSG_NEW_PICTURE)
            return QObject::event(event);
        const Clock::time_point now = Clock::now();
        const std::u16string path = reinterpret_cast<const char16_t*>(message->second());
        const auto found = closed.find(path);
        if (found == closed.end()) {
            ++duplicates;
        } else {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(now - found->second).count());
            closed.erase(found);
        }
        if (static_cast<int>(latencies.size()) == expected)
            QCoreApplication::quit();
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int pictures = arguments.size() > 1 ? arguments[1].toInt() : 100;
    const int spacing = arguments.size() > 2 ? arguments[2].toInt() : 37;
    if (pictures < 1 || spacing < 0) {
        std::fprintf(stderr, "usage: lumivista-bench-watch-latency [PICTURES [SPACING_MS]]\n");
        return 2;
    }

    const TemporaryFolder scratch;
    const fs::path root = scratch.path() / "home";
    fs::create_directories(root / "Pictures");
    Owner owner;
    owner.expected = pictures;
    CPictureWatcher watcher;
    if (!watcher.StartWatching(&owner, MSG_NEW_PICTURE, root.u16string())) {
        std::fprintf(stderr, "watch-latency: the watcher could not start\n");
        return 1;
    }

    const std::string content(256 * 1024, 'x');
    int written = 0;
    QTimer writer;
    writer.setInterval(spacing);
    QObject::connect(&writer, &QTimer::timeout, [&] {
        const fs::path path = root / "Pictures" / ("IMG_" + std::to_string(written) + ".jpg");
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 ||
            write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            std::fprintf(stderr, "watch-latency: could not write %s\n", path.c_str());
            std::exit(1);
        }
        close(file);
        owner.closed[path.u16string()] = Clock::now();
        if (++written == pictures)
            writer.stop();
    });
    writer.start();
    // A picture never reported would leave the loop running: give up after a generous bound.
    QTimer::singleShot(pictures * spacing + 30'000, [] {
        std::fprintf(stderr, "watch-latency: not every picture was reported\n");
        std::exit(1);
    });
    application.exec();

    std::vector<double> latencies = owner.latencies;
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    std::printf("report latency, %d pictures of 256 KiB one every %d ms, close to report:\n",
                pictures, spacing);
    std::printf("  median %8.1f ms   worst %8.1f ms   best %8.1f ms   (goal 1000-1100 ms)\n",
                median, latencies.back(), latencies.front());
    std::printf("  reported twice or unknown: %d\n", owner.duplicates);
    return owner.duplicates == 0 ? 0 : 1;
}
