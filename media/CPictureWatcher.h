#pragma once

#include "CatchUpScan.h"
#include "FileCompleteness.h"
#include "TreeWatcher.h"

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class FileChangeNotifier;
class WatcherClock;

// What CPictureWatcher runs on; the defaults are the real ones.
struct PictureWatcherOptions {
    // The tick counter and timers; not owned. Null: the system's.
    WatcherClock* clock = nullptr;
    // The inotify tree's settings (the watch limit and the wall clock are seams for tests).
    TreeWatcherOptions tree;
    // False probes files as on a file system that refuses leases.
    bool leasesAllowed = true;
};

// Where the watcher keeps how far its watching reaches, and how it scans for what it could not
// see (PublishingQueue keeps and scans for the program). Both may be left empty.
struct PictureCatchUp {
    // Called on the scan's own thread with each slice's finds (full paths), done at the last.
    using Found = std::function<void(std::vector<std::string> paths, bool done)>;
    // Every new picture up to pointMs (milliseconds since the epoch) has been seen.
    std::function<void(std::int64_t pointMs)> recordPoint;
    // Scans root off the interface thread for the files the filter accepts born since sinceMs,
    // or, without it, since the point kept (none kept: nothing is found, and nowMs is kept).
    std::function<void(const std::string& root, std::optional<std::int64_t> sinceMs,
                       std::int64_t nowMs, CatchUpScan::NameFilter accepts, Found found)>
        scan;
};

// Finds new photos and videos (names ending in jpg, 3gp, mp4 or avi) anywhere in a folder tree,
// lets each settle for at least a second, and sends its full path to one window with one
// message once no program is writing it any more.
//
// Lives on the interface thread. A report is sent as sendProgramMessage(window, message, 0,
// path), path being a const char16_t* to the zero-terminated full path, valid during the call;
// the handler may stop or restart the watcher. Names that are not valid UTF-8 are skipped, since
// no UTF-16 text could name those files again.
//
// The window also hears what becomes of files it may hold (MSG_PATH_MOVED, MSG_PATH_GONE,
// MSG_PICTURE_WRITTEN), and files still settling here follow a rename to their new name.
//
// A watch that cannot start (no inotify instance left, the folder's watch refused) is tried
// again every few minutes; the user is told once why nothing is noticed meanwhile.
class CPictureWatcher final {
public:
    explicit CPictureWatcher(PictureWatcherOptions options = {});
    ~CPictureWatcher();

    CPictureWatcher(const CPictureWatcher&) = delete;
    CPictureWatcher& operator=(const CPictureWatcher&) = delete;

    static constexpr std::uint32_t restartMilliseconds = 180'000;
    // How often the time up to which watching is complete is kept, and folders left unwatched
    // at the watch limit are scanned for new pictures.
    static constexpr std::uint32_t refreshMilliseconds = 180'000;

    // Whether a file name is one the watcher reports: its last three characters, in any case.
    static bool IsWatchedName(std::string_view name);

    // The watcher then keeps how far its watching reaches (once the folders are all watched,
    // every refreshMilliseconds, and at StopWatching), scans the folders it could not watch,
    // and scans the whole tree when the kernel dropped events.
    void SetCatchUp(PictureCatchUp link);
    // Nothing made before now is news (publishing was manual until now).
    void MovePointToNow();

    // True once the window is the target, even when the watch itself could not start yet (it
    // is then tried again every restartMilliseconds); false for a missing window or folder.
    // With catchUpFirst, the pictures made since the point kept are reported as if they had
    // just been created (they settle as new ones do); at the first start ever, none: the point
    // becomes now.
    bool StartWatching(QObject* window, std::uint32_t message, const std::u16string& folder,
                       bool catchUpFirst = false);
    bool StopWatching();
    bool IsWatching() const { return !targetWindow.isNull(); }

    // For tests: the files seen and not yet reported or dropped, settling ones first, then those
    // waiting for their writer; and whether folders are still waiting to be watched.
    std::vector<std::u16string> WaitingPaths() const;
    bool IsSettingUp() const;
    // Whether the start's catch-up is still looking for what was made while nothing watched.
    bool IsCatchingUp() const { return catchingUp; }
    // Whether every folder is watched and what was born while they were being watched has been
    // looked for: a stop now keeps how far the watching reached.
    bool IsComplete() const { return completeMs.has_value(); }
    // Whether the folder is watched now (false while a failed start waits to be tried again).
    bool IsRunning() const;

private:
    class HiddenWindow;

    struct WatchEntry {
        std::u16string path;
        std::uint32_t tick;
        std::optional<FileSample> sample; // evidence of completeness where leases are refused
        std::uint64_t serial;
        std::int64_t bornByMs; // the file was born at this wall-clock time or after it
    };
    // A file waiting for its writer to close it: a new video before it settles, or a file
    // whose second was up while it was still being written.
    struct UnclosedFile {
        std::u16string path;
        bool settled;
        std::uint32_t nextCheck;
        std::optional<FileSample> sample;
        std::int64_t bornByMs;
    };

    void OnFileChange(const FileChange& record);
    void OnTimer(int id);
    bool OnSettleTimer(std::uint32_t id);
    void OnCloseTimer();
    void OnWatchLimit(std::size_t unwatchedFolders);
    void OnRestartTimer();
    bool StartNotifier();
    // Scans from the point kept; no other point is kept until it has ended.
    void CatchUpFirst();
    // The folders are all watched (or all the limit lets be): the watch is complete now.
    void OnWatchComplete();
    void OnRefreshTimer();
    void RecordPoint();
    // Scans the tree for pictures born since sinceMs (the point kept when nothing); done runs
    // on this thread at the end unless the watcher stopped or restarted meanwhile.
    void Scan(std::optional<std::int64_t> sinceMs, std::function<void()> done);
    void OnFound(const std::vector<std::string>& paths, std::int64_t sinceMs);
    // Takes in the finds the scans have handed over, for about a slice's time, and asks for
    // another turn of the event loop when some are left.
    void TakeFound();
    bool IsWaiting(const std::u16string& path) const { return waitingPaths.contains(path); }
    // Count a path in and out of waitingPaths as an entry or an unclosed file takes or leaves it.
    void Hold(const std::u16string& path);
    void Release(const std::u16string& path);
    std::int64_t WallMs() const;
    // Shows a problem of the watcher to the user, from the event loop.
    void ShowProblem(const QString& text);
    // Follows files waiting here from old (a file, or a folder with everything below it) to
    // new; true when one was found.
    bool FollowMove(const std::u16string& old, const std::u16string& moved);
    void ForgetBelow(const std::u16string& folder);
    // Sends a message about one or two paths to the window; false when its handler stopped or
    // restarted the watcher.
    bool Tell(std::uint32_t message, const std::u16string* first, const std::u16string& second);
    void AddPicture(const std::u16string& path, const std::u16string* old);
    void AddEntry(const std::u16string& path, std::optional<FileSample> sample = std::nullopt,
                  std::optional<std::int64_t> bornByMs = std::nullopt);
    void WaitUntilClosed(const std::u16string& path);
    void Forget(const std::u16string& path);
    void WaitForWriter(const std::u16string& path, bool settled, std::uint32_t retry,
                       std::optional<FileSample> sample,
                       std::optional<std::int64_t> bornByMs = std::nullopt);
    // The time a file seen now was born at or after: the scan's point for one it found.
    std::int64_t BornByMs() const;
    FileCompleteness Probe(const std::u16string& path, std::optional<FileSample>& sample) const;
    bool Report(const std::u16string& path);

    PictureWatcherOptions options;
    std::unique_ptr<WatcherClock> ownedClock;
    WatcherClock& clock;
    std::unique_ptr<HiddenWindow> hiddenWindow;
    QPointer<QObject> targetWindow;
    std::uint32_t targetMessage = 0;
    std::uint32_t settleTimer = 0;
    std::list<WatchEntry> entries;
    std::list<UnclosedFile> unclosed;
    // How many of entries and unclosed have each path: a catch-up's finds are looked up here,
    // not compared with every file waiting.
    std::unordered_map<std::u16string, std::size_t> waitingPaths;
    bool closeTimerRunning = false;
    std::unique_ptr<FileChangeNotifier> notifier;
    std::uint64_t nextSerial = 0;
    // Counts starts and stops, so that a walk over the entries notices a report's handler
    // that stopped or restarted the watcher.
    unsigned session = 0;
    bool settling = false;
    bool watchLimitShown = false;
    bool startFailureShown = false;
    bool restartTimerRunning = false;
    std::string watchedFolder;
    PictureCatchUp catchUp;
    // What a scan's thread handed over, waiting to be taken in on this one.
    struct FoundPart {
        unsigned session = 0;
        std::vector<std::string> paths;
        std::int64_t sinceMs = 0;
        // The scan's last part: done runs once it has been taken in.
        bool last = false;
        std::shared_ptr<std::function<void()>> done;
    };
    // The window the scans' finds are posted to, guarded so that a scan's thread never posts
    // to a watcher that is gone. The parts wait here, and one call at a time is posted for
    // them, so that many parts handed over at once are taken in a slice at a time.
    struct ScanInbox {
        std::mutex mutex;
        QObject* target = nullptr;
        std::deque<FoundPart> parts;
        bool takePosted = false;
    };
    std::shared_ptr<ScanInbox> inbox;
    bool refreshTimerRunning = false;
    // The watch limit left folders unwatched: they are scanned every refreshMilliseconds.
    bool limitMet = false;
    bool limitScanRunning = false;
    // The time the last scan of the unwatched folders started: every picture born before it
    // has been seen. Nothing until one ended.
    std::optional<std::int64_t> limitCoveredMs;
    // When the watch last started, and when the last complete watch was known.
    std::int64_t startedMs = 0;
    std::optional<std::int64_t> completeMs;
    // Since the start (the first try, for a start tried again), pictures born in a folder not
    // watched yet were not seen: looked for once every folder is watched.
    std::optional<std::int64_t> unseenSinceMs;
    // While a scan's finds are handed in: the time the scan looked from.
    std::optional<std::int64_t> foundSinceMs;
    // The start's catch-up has not ended: watching reaches no further than the point kept.
    bool catchingUp = false;
};
