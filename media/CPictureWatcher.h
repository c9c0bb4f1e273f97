#pragma once

#include "FileCompleteness.h"
#include "TreeWatcher.h"

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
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

    // True once the window is the target, even when the watch itself could not start yet (it
    // is then tried again every restartMilliseconds); false for a missing window or folder.
    bool StartWatching(QObject* window, std::uint32_t message, const std::u16string& folder);
    bool StopWatching();
    bool IsWatching() const { return !targetWindow.isNull(); }

    // For tests: the files seen and not yet reported or dropped, settling ones first, then those
    // waiting for their writer; and whether folders are still waiting to be watched.
    std::vector<std::u16string> WaitingPaths() const;
    bool IsSettingUp() const;
    // Whether the folder is watched now (false while a failed start waits to be tried again).
    bool IsRunning() const;

private:
    class HiddenWindow;

    struct WatchEntry {
        std::u16string path;
        std::uint32_t tick;
        std::optional<FileSample> sample; // evidence of completeness where leases are refused
        std::uint64_t serial;
    };
    // A file waiting for its writer to close it: a new video before it settles, or a file
    // whose second was up while it was still being written.
    struct UnclosedFile {
        std::u16string path;
        bool settled;
        std::uint32_t nextCheck;
        std::optional<FileSample> sample;
    };

    void OnFileChange(const FileChange& record);
    void OnTimer(int id);
    bool OnSettleTimer(std::uint32_t id);
    void OnCloseTimer();
    void OnWatchLimit(std::size_t unwatchedFolders);
    void OnRestartTimer();
    bool StartNotifier();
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
    void AddEntry(const std::u16string& path, std::optional<FileSample> sample = std::nullopt);
    void WaitUntilClosed(const std::u16string& path);
    void Forget(const std::u16string& path);
    void WaitForWriter(const std::u16string& path, bool settled, std::uint32_t retry,
                       std::optional<FileSample> sample);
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
};
