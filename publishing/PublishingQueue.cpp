#include "PublishingQueue.h"

#include "TextConversion.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

queue::FileIdentity IdentityFrom(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

} // namespace

std::optional<std::u16string> FindByIdentity(const std::u16string& path, std::uint64_t device,
                                             std::uint64_t inode) {
    if (device == 0 && inode == 0)
        return std::nullopt;
    const std::size_t separator = path.rfind(u'/');
    if (separator == std::u16string::npos)
        return std::nullopt;
    const std::u16string folder = path.substr(0, separator + 1);
    const int folderDescriptor =
        ::open(WideToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (folderDescriptor < 0)
        return std::nullopt;
    DIR* listing = ::fdopendir(folderDescriptor);
    if (listing == nullptr) {
        ::close(folderDescriptor);
        return std::nullopt;
    }
    std::optional<std::u16string> found;
    // Every name is looked at: a listing's inode numbers may differ from stat's (overlayfs).
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            info.st_dev != device || info.st_ino != inode || !S_ISREG(info.st_mode))
            continue;
        const std::string name = entry->d_name;
        const std::u16string wide = Utf8ToWide(name);
        if (WideToUtf8(wide) == name)
            found = folder + wide;
        break;
    }
    ::closedir(listing);
    return found;
}

bool IsGone(const std::u16string& path) {
    struct stat info {};
    return ::lstat(WideToUtf8(path).c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<queue::FileIdentity> IdentityOf(const std::u16string& path) {
    struct stat info {};
    if (::stat(WideToUtf8(path).c_str(), &info) != 0)
        return std::nullopt;
    return IdentityFrom(info);
}

PublishingQueue::PublishingQueue(std::filesystem::path file, LoadHandler loaded,
                                 std::string watchedTree, CatchUpScan::NameFilter watchedName)
    : fileName(file.string()), watchedTree(std::move(watchedTree)),
      watchedName(watchedName ? std::move(watchedName) : [](std::string_view) { return true; }) {
    if (file.empty())
        return;
    auto error = std::make_shared<sqlite::OpenError>();
    writer = std::make_unique<queue::QueueWriter>(
        [file, error] { return queue::QueueStore::open(file, error.get()); });
    // The first work of all: nothing else reaches the store before its pictures are known.
    writer->post([this, error, loaded = std::move(loaded)](queue::QueueStore* store) {
        Load(store, *error, loaded);
    });
}

PublishingQueue::~PublishingQueue() {
    closing = true;
    Flush();
    // The writer runs what is left before it ends, and a catch-up slice among that posts the
    // next one through this pointer: it must stay valid until the writer's thread has ended
    // (what is posted after closing returns at once). reset() would clear it first.
    delete writer.get();
    (void)writer.release();
}

void PublishingQueue::Load(queue::QueueStore* store, const sqlite::OpenError& error,
                           const LoadHandler& loaded) {
    LoadResult result;
    result.file = fileName;
    // Read a row at a time: a queue of a whole library is never held whole beside the pictures
    // made of it. The rows whose file is not where it was are kept aside, and what is to be
    // written back is written once every row has been read: a file that could not be read is
    // left as it is.
    std::vector<queue::QueuedPicture> missing;
    std::vector<std::size_t> missingPlaces;
    std::vector<queue::QueuedPicture> changed;
    std::int64_t lastId = 0;
    // Sent when the program stopped: sent again from its start, in its turn. Written again since
    // it was accepted: it goes as it is now. Moved: it goes under its new name.
    const auto takeOver = [&changed](queue::QueuedPicture& picture, const std::u16string& path,
                                     bool moved, Loaded& entry) {
        bool change = moved;
        if (picture.state == queue::PictureState::Sending) {
            picture.state = queue::PictureState::Waiting;
            change = true;
        }
        // Written again: an upload of it in pieces holds other bytes, and goes from the start.
        if (const auto file = IdentityOf(path); file && *file != picture.file) {
            picture.file = *file;
            picture.resumeUrl.clear();
            picture.resumeOffset = 0;
            change = true;
        }
        entry.path = SharedPath(path);
        entry.file = picture.file;
        entry.resumeUrl = picture.resumeUrl;
        entry.resumeOffset = picture.resumeOffset;
        if (change)
            changed.push_back(std::move(picture));
    };
    std::vector<std::int64_t> goneQuestions;
    const auto readRow = [&](queue::QueuedPicture& picture) {
        lastId = picture.id;
        if (picture.state == queue::PictureState::Asking) {
            // Not queued: asked again. One whose file is gone has nothing to ask about.
            std::u16string path = Utf8ToWide(picture.path);
            if (IsGone(path))
                goneQuestions.push_back(picture.id);
            else
                result.questions.push_back(std::move(path));
            return;
        }
        Loaded entry;
        entry.sequence = picture.id;
        entry.file = picture.file;
        entry.refused = picture.state == queue::PictureState::Refused ||
                        picture.state == queue::PictureState::RefusedForGood;
        entry.refusedForGood = picture.state == queue::PictureState::RefusedForGood;
        if (entry.refused)
            entry.error = Utf8ToWide(picture.lastError);
        entry.nextAttemptMs = picture.nextAttemptMs;
        const std::u16string path = Utf8ToWide(picture.path);
        if (!IsGone(path)) {
            takeOver(picture, path, false, entry);
        } else if (const auto found = FindByIdentity(path, picture.file.device, picture.file.inode);
                   found && IdentityOf(*found) == picture.file) {
            // Renamed in its folder while the program was stopped. Its size and time must match
            // too: the inode of a file deleted meanwhile may have been given to another, which
            // must not go out in its place.
            picture.path = WideToUtf8(*found);
            takeOver(picture, *found, true, entry);
        } else {
            entry.path = SharedPath(path);
            missingPlaces.push_back(result.pictures.size());
            missing.push_back(std::move(picture));
        }
        result.pictures.push_back(std::move(entry));
    };
    std::size_t count = 0;
    bool read = store != nullptr && store->countPictures(count);
    if (read) {
        result.pictures.reserve(count);
        read = store->readEach(readRow);
    }
    if (!read) {
        result.failed = true;
        result.reason = store == nullptr ? error.reason : std::string();
        if (result.reason.empty())
            result.reason = "the queue file could not be read";
        result.pictures = {};
        result.questions = {};
        if (loaded)
            loaded(std::move(result));
        return;
    }
    // Written to only once it has been read.
    readable = true;
    const std::int64_t after = result.pictures.empty() ? 0 : lastId + 1;
    loadedAfter = after;
    // Moved anywhere in the watched tree while the program was stopped; the names they had are
    // kept for those looked for only.
    if (!missing.empty() && !watchedTree.empty()) {
        std::vector<std::string> missingPaths;
        std::vector<std::size_t> all;
        for (std::size_t index = 0; index < missing.size(); ++index) {
            missingPaths.push_back(missing[index].path);
            all.push_back(index);
        }
        FindMoved(missing, all);
        for (std::size_t index = 0; index < missing.size(); ++index) {
            if (missing[index].path == missingPaths[index])
                continue;
            Loaded& entry = result.pictures[missingPlaces[index]];
            const std::u16string path = Utf8ToWide(missing[index].path);
            takeOver(missing[index], path, true, entry);
            missing[index].id = 0;
        }
    }
    for (std::size_t index = 0; index < missing.size(); ++index) {
        if (missing[index].id == 0)
            continue;
        store->remove(missing[index].id);
        result.pictures[missingPlaces[index]].gone = true;
    }
    for (const queue::QueuedPicture& picture : changed)
        store->update(picture);
    for (const std::int64_t id : goneQuestions)
        store->remove(id);
    // Shown again without them, should they not be read: the queue matters more.
    std::vector<queue::PublishedPicture> published;
    if (store->readPublished(published)) {
        for (const queue::PublishedPicture& picture : published)
            result.published.emplace_back(Utf8ToWide(picture.path), picture.publishedMs);
    }
    store->releaseMemory();
    // Numbered below zero, in the order they came in.
    for (Loaded& entry : result.pictures)
        entry.sequence -= after;
    // Let go of before the pictures are handed on.
    missing = {};
    changed = {};
    if (loaded)
        loaded(std::move(result));
}

void PublishingQueue::FindMoved(std::vector<queue::QueuedPicture>& pictures,
                                const std::vector<std::size_t>& missing) const {
    // One walk of the tree for all of them, by the watcher's rules: what it would not report
    // under a new name (a hidden folder, a name of another kind) is not followed there either.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byInode;
    for (const std::size_t index : missing) {
        const queue::FileIdentity& file = pictures[index].file;
        if (file.device != 0 || file.inode != 0)
            byInode.emplace(std::pair(file.device, file.inode), index);
    }
    CatchUpScan scan(watchedTree, std::numeric_limits<std::int64_t>::min(), watchedName);
    std::vector<CatchUpFind> finds;
    bool more = !byInode.empty();
    while (more) {
        finds.clear();
        more = scan.step(CatchUpScan::sliceEntries, finds) && !closing;
        for (CatchUpFind& find : finds) {
            const auto match = byInode.find(std::pair(find.device, find.inode));
            if (match == byInode.end())
                continue;
            queue::QueuedPicture& picture = pictures[match->second];
            // A name that is not valid UTF-8 cannot be kept as the picture's path.
            if (find.size == picture.file.size && find.modifiedNs == picture.file.modifiedNs &&
                WideToUtf8(Utf8ToWide(find.path)) == find.path)
                picture.path = std::move(find.path);
            byInode.erase(match);
            more = more && !byInode.empty();
        }
    }
}

bool PublishingQueue::Add(std::int64_t sequence, const std::u16string& path,
                          const queue::FileIdentity& file) {
    if (writer == nullptr)
        return false;
    queue::QueuedPicture picture;
    picture.path = WideToUtf8(path);
    picture.file = file;
    picture.addedMs = SystemNowMs();
    std::lock_guard guard(mutex);
    batch.emplace_back(sequence, std::move(picture));
    return batch.size() == 1;
}

void PublishingQueue::Flush() {
    std::lock_guard guard(mutex);
    FlushLocked();
}

void PublishingQueue::FlushLocked() {
    if (batch.empty() || writer == nullptr)
        return;
    writer->post([this, added = std::exchange(batch, {})](queue::QueueStore* store) mutable {
        if (store == nullptr || !readable)
            return;
        std::vector<queue::QueuedPicture> pictures;
        pictures.reserve(added.size());
        for (auto& [sequence, picture] : added)
            pictures.push_back(std::move(picture));
        // All or none: on failure they are published from memory, as without a store.
        if (!store->add(pictures))
            return;
        for (std::size_t index = 0; index < added.size(); ++index)
            addedIds[added[index].first] = pictures[index].id;
    });
}

void PublishingQueue::Post(Change change) {
    if (writer == nullptr)
        return;
    std::lock_guard guard(mutex);
    // The pictures added before go first: this change may be about one of them.
    FlushLocked();
    writer->post([this, change = std::move(change)](queue::QueueStore* store) {
        if (store != nullptr && readable)
            change(*store);
    });
}

void PublishingQueue::Update(std::int64_t sequence,
                             std::function<void(queue::QueuedPicture&)> change) {
    Post([this, sequence, change = std::move(change)](queue::QueueStore& store) {
        queue::QueuedPicture picture;
        const std::int64_t id = IdOf(sequence);
        if (id == 0 || !store.readOne(id, picture))
            return;
        const queue::QueuedPicture before = picture;
        change(picture);
        if (picture != before)
            store.update(picture);
    });
}

void PublishingQueue::SetPath(std::int64_t sequence, const std::u16string& path) {
    Update(sequence,
           [path = WideToUtf8(path)](queue::QueuedPicture& picture) { picture.path = path; });
}

void PublishingQueue::SetFile(std::int64_t sequence, const queue::FileIdentity& file) {
    Update(sequence, [file](queue::QueuedPicture& picture) {
        if (picture.file == file)
            return;
        picture.file = file;
        picture.resumeUrl.clear();
        picture.resumeOffset = 0;
    });
}

void PublishingQueue::SetState(std::int64_t sequence, queue::PictureState state,
                               const std::u16string& error, bool countAttempt) {
    Update(sequence,
           [state, error = WideToUtf8(error), countAttempt](queue::QueuedPicture& picture) {
               picture.state = state;
               if (countAttempt) {
                   ++picture.attempts;
                   picture.lastError = error;
               }
               if (state == queue::PictureState::Sending || state == queue::PictureState::Waiting)
                   picture.nextAttemptMs = 0;
           });
}

void PublishingQueue::SetNextAttempt(std::int64_t sequence, std::int64_t nextAttemptMs) {
    Update(sequence, [nextAttemptMs](queue::QueuedPicture& picture) {
        picture.nextAttemptMs = nextAttemptMs;
    });
}

void PublishingQueue::SetResume(std::int64_t sequence, const std::string& url,
                                std::int64_t offset) {
    Update(sequence, [url, offset](queue::QueuedPicture& picture) {
        picture.resumeUrl = url;
        picture.resumeOffset = url.empty() ? 0 : offset;
    });
}

void PublishingQueue::Remove(std::int64_t sequence) {
    Post([this, sequence](queue::QueueStore& store) {
        if (const std::int64_t id = IdOf(sequence); id != 0)
            store.remove(id);
        addedIds.erase(sequence);
    });
}

void PublishingQueue::Settle(std::int64_t sequence) {
    Post([this, sequence](queue::QueueStore& store) {
        queue::QueuedPicture picture;
        const std::int64_t id = IdOf(sequence);
        addedIds.erase(sequence);
        if (id != 0 && store.readOne(id, picture))
            store.settle(id, picture.file, SystemNowMs());
    });
}

void PublishingQueue::Ask(const std::u16string& path, const queue::FileIdentity& file) {
    Post([path = WideToUtf8(path), file](queue::QueueStore& store) {
        store.ask(path, file, SystemNowMs());
    });
}

void PublishingQueue::Accept(const std::u16string& path) {
    Post([path = WideToUtf8(path)](queue::QueueStore& store) {
        store.answer(path, std::nullopt, SystemNowMs());
    });
}

void PublishingQueue::Publish(std::int64_t sequence) {
    // When it went, not when the store's thread comes to it.
    Post([this, sequence, publishedMs = SystemNowMs()](queue::QueueStore& store) {
        queue::QueuedPicture picture;
        const std::int64_t id = IdOf(sequence);
        addedIds.erase(sequence);
        if (id != 0 && store.readOne(id, picture))
            store.publish(id, picture.file, picture.path, publishedMs);
    });
}

void PublishingQueue::Decline(const std::u16string& path,
                              const std::optional<queue::FileIdentity>& file) {
    Post([path = WideToUtf8(path), file](queue::QueueStore& store) {
        store.answer(path, file, SystemNowMs());
    });
}

void PublishingQueue::SetWatchPoint(std::int64_t point) {
    Post([this, point](queue::QueueStore& store) {
        if (!store.setWatchPoint(point))
            return;
        // Held back by a question still open, the point kept is not the one asked for: only
        // what was settled before the point kept may be forgotten.
        pointMs = store.watchPoint();
        ForgetSettled(store);
    });
}

void PublishingQueue::ForgetSettled(queue::QueueStore& store) {
    if (!pointMs)
        return;
    // A scan still running from an earlier point needs the files settled since that point.
    const std::int64_t before =
        scansSinceMs.empty() ? *pointMs : std::min(*pointMs, *scansSinceMs.begin());
    store.forgetSettledBefore(before);
}

void PublishingQueue::CatchUp(std::string root, std::optional<std::int64_t> sinceMs,
                              std::int64_t nowMs, CatchUpScan::NameFilter accepts,
                              CatchUpHandler found) {
    auto handler = std::make_shared<CatchUpHandler>(std::move(found));
    if (writer == nullptr) {
        // Kept in memory only: no point is kept, and nothing is scanned.
        (*handler)({}, true);
        return;
    }
    Flush();
    // Unlike the other changes, it runs without a readable store too: a scan from a given time
    // needs none (nothing is known as settled then).
    writer->post([this, root = std::move(root), sinceMs, nowMs, accepts = std::move(accepts),
                  handler](queue::QueueStore* store) mutable {
        std::optional<std::int64_t> since = sinceMs;
        if (!since && store != nullptr && readable) {
            since = store->watchPoint();
            if (!since) {
                if (store->setWatchPoint(nowMs))
                    pointMs = nowMs;
            }
        }
        if (!since) {
            // The first start ever, or no point to be had: what is there already is not news.
            (*handler)({}, true);
            return;
        }
        scansSinceMs.insert(*since);
        CatchUpSlice(std::make_shared<CatchUpRun>(std::move(root), *since, std::move(accepts)),
                     handler);
    });
    // The handler is not called again once the queue is going.
}

void PublishingQueue::CatchUpSlice(std::shared_ptr<CatchUpRun> run,
                                   std::shared_ptr<CatchUpHandler> found) {
    writer->post(
        [this, run = std::move(run), found = std::move(found)](queue::QueueStore* store) mutable {
            if (closing)
                return;
            const bool known = store != nullptr && readable;
            std::vector<CatchUpFind> finds;
            const bool more = run->scan.step(CatchUpScan::sliceEntries, finds);
            for (CatchUpFind& find : finds) {
                const queue::FileIdentity file{find.device, find.inode, find.size, find.modifiedNs};
                // A picture still queued is the controller's already. Found again, it would settle
                // for a second while the controller may publish it from the queue, and then come as
                // new and go out a second time.
                if (!known || (!store->isQueued(find.path, file) && !store->wasSettled(file)))
                    run->found.push_back(std::move(find));
            }
            if (more) {
                CatchUpSlice(std::move(run), std::move(found));
                return;
            }
            scansSinceMs.erase(scansSinceMs.find(run->sinceMs));
            // The folders are read in no particular order, and a folder's names in the order the
            // file system keeps them: the queue sends the oldest picture first only if it is
            // handed the oldest first.
            std::sort(run->found.begin(), run->found.end(), MadeEarlier);
            std::size_t handed = 0;
            do {
                const std::size_t end = std::min(run->found.size(), handed + catchUpPart);
                std::vector<std::string> paths;
                paths.reserve(end - handed);
                for (; handed < end; ++handed)
                    paths.push_back(std::move(run->found[handed].path));
                (*found)(std::move(paths), handed == run->found.size());
            } while (handed < run->found.size());
            if (known)
                ForgetSettled(*store);
        });
}

std::int64_t PublishingQueue::IdOf(std::int64_t sequence) const {
    if (sequence < 0)
        return sequence + loadedAfter > 0 ? sequence + loadedAfter : 0;
    const auto found = addedIds.find(sequence);
    return found == addedIds.end() ? 0 : found->second;
}
