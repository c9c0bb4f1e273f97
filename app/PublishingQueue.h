#pragma once

#include "QueueStore.h"
#include "QueueWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
        std::u16string path;
        queue::FileIdentity file;
        bool gone = false; // its file is gone: taken off the store already
        // The service refused it: it goes after every other picture. error says why.
        bool refused = false;
        std::u16string error;
    };
    struct LoadResult {
        // The store could not be opened or read: the queue lives in memory only.
        bool failed = false;
        std::string file;
        std::string reason;
        std::vector<Loaded> pictures;
    };
    // Called once, on the store's thread.
    using LoadHandler = std::function<void(LoadResult)>;

    // An empty file: kept in memory only, and loaded is never called.
    PublishingQueue(std::filesystem::path file, LoadHandler loaded);
    // Writes everything handed in before, then closes the store.
    ~PublishingQueue();
    PublishingQueue(const PublishingQueue&) = delete;
    PublishingQueue& operator=(const PublishingQueue&) = delete;

    // True for the first picture of a new batch: the caller arranges a Flush.
    bool Add(std::int64_t sequence, const std::u16string& path, const queue::FileIdentity& file);
    void Flush();
    void SetPath(std::int64_t sequence, const std::u16string& path);
    void SetFile(std::int64_t sequence, const queue::FileIdentity& file);
    // countAttempt: one more attempt failed.
    void SetState(std::int64_t sequence, queue::PictureState state, const std::u16string& error,
                  bool countAttempt);
    void SetNextAttempt(std::int64_t sequence, std::int64_t nextAttemptMs);
    void Remove(std::int64_t sequence);
    // Published: it leaves the queue, and its file is remembered as settled.
    void Settle(std::int64_t sequence);

private:
    using Records = std::map<std::int64_t, queue::QueuedPicture>;
    using Change = std::function<void(queue::QueueStore&, Records&)>;

    void Load(queue::QueueStore* store, const sqlite::OpenError& error, const LoadHandler& loaded);
    // With mutex held.
    void FlushLocked();
    void Post(Change change);
    // Writes a picture's record back after change has run on it.
    void Update(std::int64_t sequence, std::function<void(queue::QueuedPicture&)> change);

    std::string fileName;
    std::mutex mutex;
    // Guarded by mutex: the pictures added since the last flush, in order.
    std::vector<std::pair<std::int64_t, queue::QueuedPicture>> batch;
    // The store's thread only: whether the store could be read, and each stored picture by its
    // sequence.
    bool readable = false;
    Records records;
    std::unique_ptr<queue::QueueWriter> writer; // last: it goes first
};
