/*
 * Turns a TreeWatcher's output into MSG_FILE_CHANGE messages on the interface thread. start builds
 * a new watcher and a socket notifier on its descriptor. Readiness, a zero-interval slice timer
 * and a single-shot move timer each ask the watcher for changes and pass them to deliver. deliver
 * sends them one by one, then scheduleFollowUps keeps slicing while a scan is pending, reports a
 * watch limit and the scan's end, and re-arms the move timer. A session counter, bumped by start
 * and stop, lets deliver notice a handler that stopped or restarted the notifier.
 */
#include "FileChangeNotifier.h"

#include "ProgramEvent.h"
#include "ProgramMessages.h"

#include <QSocketNotifier>
#include <chrono>
#include <sys/ioctl.h>

namespace {

// The interface stays responsive while a large tree is being watched: each slice takes about
// this long before the event loop runs again.
constexpr std::chrono::microseconds sliceBudget{10'000};

// The time base passed to readEvents and expireMoves and compared with nextMoveDeadline.
std::uint64_t monotonicMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

FileChangeNotifier::FileChangeNotifier(QObject* receiver, TreeWatcherOptions options)
    : receiver(receiver), options(std::move(options)) {
    // Interval 0 makes scan slices run back to back, with other events handled between them.
    sliceTimer.setInterval(0);
    moveTimer.setSingleShot(true);
    connect(&sliceTimer, &QTimer::timeout, this, &FileChangeNotifier::OnSlice);
    connect(&moveTimer, &QTimer::timeout, this, &FileChangeNotifier::OnMoveDeadline);
}

FileChangeNotifier::~FileChangeNotifier() {
    stop();
}

bool FileChangeNotifier::start(const std::string& root) {
    // Stops first, so the old watcher goes even when the new one fails; then tree stays null and
    // isRunning is false.
    stop();
    auto watcher = std::make_unique<TreeWatcher>(options);
    startFailure = 0;
    if (!watcher->start(root)) {
        startFailure = watcher->startError();
        return false;
    }
    tree = std::move(watcher);
    ++session;
    scanDoneTold = false;
    readable = std::make_unique<QSocketNotifier>(tree->descriptor(), QSocketNotifier::Read);
    connect(readable.get(), &QSocketNotifier::activated, this, &FileChangeNotifier::OnReadable);
    // Starts slicing at once; with nothing pending, the scan's end is told here.
    scheduleFollowUps();
    return true;
}

bool FileChangeNotifier::hasUnreadEvents() const {
    // FIONREAD gives the bytes queued on the descriptor; false with no tree or when ioctl fails.
    int bytes = 0;
    return tree != nullptr && ::ioctl(tree->descriptor(), FIONREAD, &bytes) == 0 && bytes > 0;
}

void FileChangeNotifier::stop() {
    ++session;
    sliceTimer.stop();
    moveTimer.stop();
    if (readable) {
        // The notifier goes before its descriptor closes. It may be the very sender whose
        // signal is being handled, so it is deleted once control is back in the event loop.
        readable->setEnabled(false);
        readable.release()->deleteLater();
    }
    tree.reset();
}

void FileChangeNotifier::OnReadable() {
    if (tree)
        deliver(tree->readEvents(monotonicMilliseconds()));
}

void FileChangeNotifier::OnSlice() {
    if (tree)
        deliver(tree->continueScan(sliceBudget));
}

void FileChangeNotifier::OnMoveDeadline() {
    if (tree)
        deliver(tree->expireMoves(monotonicMilliseconds()));
}

void FileChangeNotifier::deliver(const std::vector<FileChange>& changes) {
    const unsigned current = session;
    for (const FileChange& change : changes) {
        if (receiver.isNull())
            break;
        // The pointer refers into changes and is only valid during this synchronous send.
        sendProgramMessage(receiver.data(), MSG_FILE_CHANGE, 0,
                           reinterpret_cast<std::intptr_t>(&change));
        // A handler stopped or restarted the notifier: follow-ups are skipped, since a restart has
        // scheduled its own.
        if (session != current)
            return;
    }
    scheduleFollowUps();
}

void FileChangeNotifier::scheduleFollowUps() {
    if (!tree)
        return;
    bool scanDone = false;
    if (tree->scanPending()) {
        // Cleared so that the end of this scan is told even if an earlier one was.
        scanDoneTold = false;
        if (!sliceTimer.isActive())
            sliceTimer.start();
    } else {
        sliceTimer.stop();
        if (const std::optional<std::size_t> unwatched = tree->takeWatchLimitNotice();
            unwatched && onWatchLimit)
            onWatchLimit(*unwatched);
        // True only on the first call after a scan ends, so onScanDone runs once per scan.
        scanDone = !scanDoneTold;
        scanDoneTold = true;
    }
    if (const std::optional<std::uint64_t> deadline = tree->nextMoveDeadline()) {
        const std::uint64_t now = monotonicMilliseconds();
        // The time left, or 0 once passed: a deadline of 1500 at now 1200 fires in 300 ms.
        moveTimer.start(static_cast<int>(*deadline > now ? *deadline - now : 0));
    } else {
        moveTimer.stop();
    }
    // Called last, after the timers are set, since the handler may stop or restart the notifier.
    if (scanDone && onScanDone)
        onScanDone();
}
