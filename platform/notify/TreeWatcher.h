#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// What happened to a file in the watched tree. The codes are the ones the file-change records
// of the picture watcher use.
enum class FileChangeEvent : std::uint32_t {
    Rename = 0x1, // path is the new name, oldPath the old one
    Create = 0x2,
    Delete = 0x4,
    // A file was closed after being written (it may be written again later).
    Written = 0x8,
    // A watched folder was renamed within the tree: every path below oldPath is now below path.
    FolderRename = 0x10,
    // A watched folder left the tree (moved out, or renamed to a hidden name): nothing below
    // path can be followed any more.
    FolderGone = 0x20,
};

struct FileChange {
    FileChangeEvent event;
    std::string path;    // full path, as bytes: file names on Linux need not be UTF-8
    std::string oldPath; // for Rename and FolderRename
};

struct TreeWatcherOptions {
    // How long a file or folder moved away may wait for its partner (the MOVED_TO with the
    // same cookie) before it counts as moved out of the tree.
    std::chrono::milliseconds moveWait{100};
    // After a queue overflow, files changed since this long before the last complete read are
    // candidates: the margin covers coarse file-system timestamps and a late read.
    std::chrono::seconds overflowMargin{2};
    // False leaves the files of the tree unreported after an overflow (the folders are still
    // watched again): for an owner that looks for what it missed by other means.
    bool reportAfterOverflow = true;
    // Stands in for the kernel's own limit when not 0: adding a watch beyond this many fails as
    // if the system had run out of watches (ENOSPC).
    std::size_t watchLimit = 0;
    // The clock file timestamps are compared with; the real-time clock when empty.
    std::function<timespec()> wallClock;
    // Stands in for inotify_init1 when set: it gives a descriptor, or -1 with errno set (EMFILE
    // as when the user's inotify instances have run out).
    std::function<int()> openInstance;
    // Called with each folder's path just before its watch is asked for: tests change the
    // folder there, at the moment nothing watches it yet.
    std::function<void(const std::string& folder)> beforeWatch;
};

// A whole folder tree under inotify: a watch per folder, hidden folders (names starting with
// ".") and symbolic links left out, and the kernel's events turned into create, rename and
// delete of files with full paths, files closed after writing, and watched folders renamed or
// gone (files inside a renamed folder get no events of their own).
//
// Not thread-safe: one thread owns it (the interface thread, through a socket notifier on
// descriptor()). Nothing here blocks: reads are non-blocking, and the folders are watched in
// slices (continueScan) so that a large tree does not hold its owner up. Times are
// milliseconds of a monotonic clock, passed in by the caller.
class TreeWatcher final {
public:
    explicit TreeWatcher(TreeWatcherOptions options = {});
    ~TreeWatcher();

    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;

    // Opens the inotify instance and watches root itself at once; its sub-folders follow in
    // continueScan. False when inotify or the root's watch cannot be had; startError then gives
    // the errno of the step that failed (EMFILE: no inotify instance left; ENOSPC: no watch).
    bool start(const std::string& root);
    int startError() const { return startFailure; }
    void stop();
    int descriptor() const { return inotifyDescriptor; }

    // Reads every event waiting on the descriptor (never blocking) and handles it.
    std::vector<FileChange> readEvents(std::uint64_t now);
    // Handles a buffer of raw inotify_event records as if read from the descriptor; also the
    // way tests hand in what the kernel cannot be made to produce on demand (IN_Q_OVERFLOW).
    void handleEvents(const char* data, std::size_t length, std::uint64_t now,
                      std::vector<FileChange>& changes);

    // Watches and lists folders still waiting for it, for about budget, then returns.
    std::vector<FileChange> continueScan(std::chrono::microseconds budget);
    bool scanPending() const { return !jobs.empty(); }

    // Files moved away whose partner did not come in time become deletions.
    std::vector<FileChange> expireMoves(std::uint64_t now);
    std::optional<std::uint64_t> nextMoveDeadline() const;

    // The number of folders left unwatched because watches ran out, once: the first time it is
    // asked for after a scan that met the limit has ended. Later calls give nothing.
    std::optional<std::size_t> takeWatchLimitNotice();

    // The full paths of the folders watched, sorted, and the watch of one of them: for tests
    // and diagnostics (both walk every watch).
    std::vector<std::string> watchedFolders() const;
    std::size_t watchCount() const { return folders.size(); }
    std::optional<int> watchFor(std::string_view fullPath) const;

private:
    enum class ScanMode {
        Existing, // present at start or moved in: watch only
        Created,  // created in the tree: watch, then report what it already holds
        Rescan,   // after an overflow: watch again, report files changed since the overflow
    };
    struct ScanJob {
        std::string path;
        int parent; // -1 when the parent is not watched
        std::string name;
        ScanMode mode;
        bool urgent;      // a change in the tree asked for it: ahead of the initial scan
        bool followLinks; // only the root may be reached through a symbolic link
    };
    struct Folder {
        int parent; // -1: name is the full path
        std::string name;
        unsigned generation;
        bool contentsReported = false;
    };
    struct PendingMove {
        std::uint32_t cookie;
        std::string path;
        int movedFolder; // the moved folder's watch, or -1 for a file or an unwatched folder
        bool isFolder;
        std::uint64_t deadline;
    };

    std::string pathOf(int watch) const;
    void handleEvent(int watch, std::uint32_t mask, std::uint32_t cookie, std::string_view name,
                     std::uint64_t now, std::vector<FileChange>& changes);
    void scanFolder(const ScanJob& job, std::vector<FileChange>& changes);
    void reportListed(const std::string& path, std::vector<FileChange>& changes);
    bool consumeListed(const std::string& path);
    void remember(const std::string& path);
    void removeFolderTree(int watch);
    void startRescan(std::vector<FileChange>& changes);
    void finishScan();
    int addWatch(const std::string& path, bool followLinks);
    int findChild(int parent, std::string_view name) const;
    // The listing still waiting for a folder created in the tree, or jobs.end().
    std::deque<ScanJob>::iterator createdJobFor(const std::string& path);
    timespec wallTime() const;

    TreeWatcherOptions options;
    int inotifyDescriptor = -1;
    std::string rootPath;
    std::unordered_map<int, Folder> folders;
    std::deque<ScanJob> jobs;
    std::deque<PendingMove> pendingMoves;
    unsigned generation = 1;

    // Files a listing has reported while their own event may still be in the queue: each is
    // reported once, whichever way comes first. A name lives here for two complete reads of
    // the queue, by when any event from before its listing has been read.
    std::unordered_set<std::string> listedRecently;
    std::unordered_set<std::string> listedBefore;

    // Files reported lately (created or renamed into the tree), so that a rescan after an
    // overflow does not report them again.
    std::deque<std::pair<std::time_t, std::string>> reportedOrder;
    std::unordered_map<std::string, std::time_t> reportedRecently;

    bool rescanning = false;
    timespec rescanSince{};
    timespec lastCompleteRead{};

    int startFailure = 0;
    int lastWatchError = 0;
    std::size_t unwatchedFolders = 0;
    bool watchLimitMet = false;
    bool watchLimitTold = false;
};
