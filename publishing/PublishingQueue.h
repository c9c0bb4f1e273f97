#pragma once

#include "CatchUpScan.h"
#include "QueueStore.h"
#include "QueueWriter.h"
#include "SharedPath.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The file in path's folder that is the one with this device and inode, under whatever name it
// has now; nothing when it is not there (or its name is not valid UTF-8).
std::optional<std::u16string> FindByIdentity(const std::u16string& path, std::uint64_t device,
                                             std::uint64_t inode);
// Whether nothing is at path any more (as opposed to a file that is there but cannot be read).
bool IsGone(const std::u16string& path);
// The file at path as it is now: nothing when it cannot be looked at.
std::optional<queue::FileIdentity> IdentityOf(const std::u16string& path);

// The publishing controller's queue as it is kept on disk, so that pictures waiting when the
// program stops are published after it starts again. Every change is handed to the queue
// store's own thread: nothing here waits for the disk. The controller names each picture by its
// sequence; which stored row that is, is known on the store's thread only.
//
// Pictures added one after the other go in one transaction when Flush comes (the controller
// asks for it once its current turn of the event loop is over); any other change flushes them
// first, so that the store sees every change in the order it was made. Any thread may call.
class PublishingQueue final {
public:
    struct Loaded {
        std::int64_t sequence = 0; // below zero, in the order they came in
        SharedPath path;
        queue::FileIdentity file;
        bool gone = false; // its file is gone: taken off the store already
        // The service refused it: it goes after every other picture. error says why.
        bool refused = false;
        // ... and said that trying again cannot help.
        bool refusedForGood = false;
        std::u16string error;
        // When it was to be tried again (milliseconds since the epoch); 0 for at once.
        std::int64_t nextAttemptMs = 0;
        // A large file under way in pieces: where the service keeps it, and how far it got.
        std::string resumeUrl;
        std::int64_t resumeOffset = 0;
    };
    struct LoadResult {
        // The store could not be opened or read: the queue lives in memory only.
        bool failed = false;
        std::string file;
        std::string reason;
        std::vector<Loaded> pictures;
        // The questions whether to publish a picture that were open when the program stopped,
        // in the order they were asked; those whose file is gone are dropped.
        std::vector<std::u16string> questions;
        // The last pictures published before the stop, oldest first: their names and when
        // (milliseconds since the epoch). They are not queued.
        std::vector<std::pair<std::u16string, std::int64_t>> published;
    };
    // Called once, on the store's thread.
    using LoadHandler = std::function<void(LoadResult)>;

    // An empty file: kept in memory only, and loaded is never called. A picture whose file is
    // not where it was when the program stopped is looked for under its new name in its folder,
    // then in watchedTree (the folder the watcher watches; none: its folder only), where only
    // the names watchedName accepts are looked at (none: every name).
    PublishingQueue(std::filesystem::path file, LoadHandler loaded, std::string watchedTree = {},
                    CatchUpScan::NameFilter watchedName = nullptr);
    // Writes everything handed in before, then closes the store.
    ~PublishingQueue();
    PublishingQueue(const PublishingQueue&) = delete;
    PublishingQueue& operator=(const PublishingQueue&) = delete;

    // True for the first picture of a new batch: the caller arranges a Flush.
    bool Add(std::int64_t sequence, const std::u16string& path, const queue::FileIdentity& file);
    void Flush();
    void SetPath(std::int64_t sequence, const std::u16string& path);
    // The file was written again: an upload of it under way in pieces is for other bytes, and
    // is forgotten.
    void SetFile(std::int64_t sequence, const queue::FileIdentity& file);
    // countAttempt: one more attempt failed.
    void SetState(std::int64_t sequence, queue::PictureState state, const std::u16string& error,
                  bool countAttempt);
    void SetNextAttempt(std::int64_t sequence, std::int64_t nextAttemptMs);
    // A large file sent in pieces: the address the service gave its upload, and the bytes of
    // it the service has confirmed. An empty url forgets the upload (it is gone, or done with).
    void SetResume(std::int64_t sequence, const std::string& url, std::int64_t offset);
    void Remove(std::int64_t sequence);
    // Published, or taken off by the user: it leaves the queue, and its file is remembered as
    // settled, so that no catch-up offers it again.
    void Settle(std::int64_t sequence);
    // Published: it settles, and is kept among the last ones published, which the status list
    // shows again after a restart.
    void Publish(std::int64_t sequence);
    // The user is asked whether to publish the picture at path: the question is kept until
    // answered, and asked again after a restart.
    void Ask(const std::u16string& path, const queue::FileIdentity& file);
    // Answered "yes": the question goes; the picture joins the queue through Add.
    void Accept(const std::u16string& path);
    // Answered "no": the question goes, and the file (when it could be looked at) is remembered
    // as settled, and never offered again.
    void Decline(const std::u16string& path, const std::optional<queue::FileIdentity>& file);

    // Every new picture up to pointMs (milliseconds since the epoch) has been seen: files
    // settled before it are forgotten, since no catch-up looks that far back again.
    void SetWatchPoint(std::int64_t pointMs);
    // Called on the store's thread with the finds (full paths) a part at a time, oldest made
    // first, and with done true once, with the last part.
    using CatchUpHandler = std::function<void(std::vector<std::string> found, bool done)>;
    // The most paths one call of a catch-up's handler is given.
    static constexpr std::size_t catchUpPart = 500;
    // Scans root, a slice at a time on the store's thread, for files the filter accepts born
    // at or after sinceMs, leaving out the settled ones and the queued ones, and hands them on
    // once the scan has ended, oldest made first (see MadeEarlier). Without sinceMs,
    // from the watch point kept; when none is kept (the first start ever), nothing is found and
    // nowMs becomes the point: what was there before the program is not news.
    void CatchUp(std::string root, std::optional<std::int64_t> sinceMs, std::int64_t nowMs,
                 CatchUpScan::NameFilter accepts, CatchUpHandler found);

private:
    using Change = std::function<void(queue::QueueStore&)>;

    void Load(queue::QueueStore* store, const sqlite::OpenError& error, const LoadHandler& loaded);
    // Gives the pictures at missing the path in the watched tree of the same file, unchanged,
    // where there is one.
    void FindMoved(std::vector<queue::QueuedPicture>& pictures,
                   const std::vector<std::size_t>& missing) const;
    // With mutex held.
    void FlushLocked();
    void Post(Change change);
    // Writes a picture's record back after change has run on it.
    void Update(std::int64_t sequence, std::function<void(queue::QueuedPicture&)> change);
    // A catch-up under way on the store's thread: its scan, and what it found so far, kept
    // until the scan ends so that the finds go on oldest first.
    struct CatchUpRun {
        CatchUpRun(std::string root, std::int64_t sinceMs, CatchUpScan::NameFilter accepts)
            : scan(std::move(root), sinceMs * std::int64_t{1'000'000}, std::move(accepts)),
              sinceMs(sinceMs) {}
        CatchUpScan scan;
        std::int64_t sinceMs;
        std::vector<CatchUpFind> found;
    };
    // On the store's thread: the next slice of a catch-up scan.
    void CatchUpSlice(std::shared_ptr<CatchUpRun> run, std::shared_ptr<CatchUpHandler> found);
    // On the store's thread: the stored row of the picture with that sequence; 0 for none.
    std::int64_t IdOf(std::int64_t sequence) const;
    // On the store's thread: forgets the settled files no scan needs any more.
    void ForgetSettled(queue::QueueStore& store);

    std::string fileName;
    std::string watchedTree;
    CatchUpScan::NameFilter watchedName;
    std::mutex mutex;
    // Guarded by mutex: the pictures added since the last flush, in order.
    std::vector<std::pair<std::int64_t, queue::QueuedPicture>> batch;
    // The store's thread only: whether the store could be read, and which stored row each
    // picture is. The rows read back at start are numbered in order below zero, each its row's
    // id less loadedAfter; the pictures added since (sequences above zero) are kept by sequence.
    // What a row holds is read from the store when a change needs it: a queue of a whole
    // library is not kept in memory twice.
    bool readable = false;
    std::int64_t loadedAfter = 0;
    std::map<std::int64_t, std::int64_t> addedIds;
    // The store's thread only: the watch point set last, and where each scan running starts.
    std::optional<std::int64_t> pointMs;
    std::multiset<std::int64_t> scansSinceMs;
    // Set as the queue goes: a scan running stops at its next slice.
    std::atomic<bool> closing{false};
    std::unique_ptr<queue::QueueWriter> writer; // last: it goes first
};
