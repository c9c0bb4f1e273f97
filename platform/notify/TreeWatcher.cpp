#include "TreeWatcher.h"

#include "JoinPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reported files are remembered this long against a rescan after an overflow: long enough for
// a video still being written when it was reported, whose change time keeps moving.
constexpr std::time_t reportMemorySeconds = 300;
// and at most this many of them, so that copying a large tree in costs bounded memory.
constexpr std::size_t reportMemoryEntries = 65536;

// One read takes at most this many bytes, and one call at most this many reads, so that a tree
// that never stops changing cannot hold the interface thread in readEvents.
constexpr std::size_t readBufferSize = 64 * 1024;
constexpr int readsPerCall = 16;

bool isHidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

bool earlier(const timespec& left, const timespec& right) {
    return left.tv_sec != right.tv_sec ? left.tv_sec < right.tv_sec : left.tv_nsec < right.tv_nsec;
}

} // namespace

TreeWatcher::TreeWatcher(TreeWatcherOptions options) : options(std::move(options)) {}

TreeWatcher::~TreeWatcher() {
    stop();
}

bool TreeWatcher::start(const std::string& root) {
    stop();
    startFailure = 0;
    inotifyDescriptor =
        options.openInstance ? options.openInstance() : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyDescriptor < 0) {
        startFailure = errno;
        return false;
    }
    rootPath = root;
    while (rootPath.size() > 1 && rootPath.back() == '/')
        rootPath.pop_back();
    lastCompleteRead = wallTime();

    // The root is watched and listed before start returns, so that a change right after it is
    // seen; what it already holds is not news.
    std::vector<FileChange> ignored;
    lastWatchError = 0;
    scanFolder({rootPath, -1, rootPath, ScanMode::Existing, false, true}, ignored);
    if (folders.empty()) {
        const int error = lastWatchError != 0 ? lastWatchError : ENOENT;
        stop();
        startFailure = error;
        return false;
    }
    return true;
}

void TreeWatcher::stop() {
    if (inotifyDescriptor >= 0)
        close(inotifyDescriptor);
    inotifyDescriptor = -1;
    folders.clear();
    jobs.clear();
    pendingMoves.clear();
    listedRecently.clear();
    listedBefore.clear();
    reportedOrder.clear();
    reportedRecently.clear();
    rescanning = false;
    unwatchedFolders = 0;
    watchLimitMet = false;
    watchLimitTold = false;
}

std::vector<FileChange> TreeWatcher::readEvents(std::uint64_t now) {
    std::vector<FileChange> changes;
    alignas(inotify_event) char buffer[readBufferSize];
    bool drained = false;
    for (int reads = 0; inotifyDescriptor >= 0 && reads < readsPerCall;) {
        const ssize_t length = read(inotifyDescriptor, buffer, sizeof buffer);
        if (length > 0) {
            handleEvents(buffer, static_cast<std::size_t>(length), now, changes);
            ++reads;
        } else if (length < 0 && errno == EINTR) {
            continue;
        } else {
            drained = length < 0 && errno == EAGAIN;
            break;
        }
    }
    if (drained) {
        // Every event queued before this read has now been handled, so a name listed before
        // the previous complete read can no longer meet an event of its own from then.
        listedBefore = std::move(listedRecently);
        listedRecently.clear();
        lastCompleteRead = wallTime();
    }
    return changes;
}

void TreeWatcher::handleEvents(const char* data, std::size_t length, std::uint64_t now,
                               std::vector<FileChange>& changes) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        inotify_event header;
        std::memcpy(&header, data + offset, sizeof header);
        const std::size_t recordLength = sizeof header + header.len;
        if (recordLength > length - offset)
            break;
        // The name is padded with NULs up to an aligned length.
        const char* name = data + offset + sizeof header;
        handleEvent(header.wd, header.mask, header.cookie,
                    std::string_view(name, strnlen(name, header.len)), now, changes);
        offset += recordLength;
    }
}

void TreeWatcher::handleEvent(int watch, std::uint32_t mask, std::uint32_t cookie,
                              std::string_view name, std::uint64_t now,
                              std::vector<FileChange>& changes) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        startRescan(changes);
        return;
    }
    if ((mask & IN_IGNORED) != 0) {
        // The folder is gone, or its watch was removed.
        folders.erase(watch);
        return;
    }
    if (name.empty() || !folders.contains(watch))
        return;
    const bool isFolder = (mask & IN_ISDIR) != 0;
    const std::string path = JoinPath(pathOf(watch), name);

    if ((mask & IN_CREATE) != 0) {
        if (isFolder) {
            // Watched first and listed after, so that nothing put in it meanwhile is missed.
            if (!isHidden(name))
                jobs.push_front({path, watch, std::string(name), ScanMode::Created, true, false});
        } else if (!consumeListed(path)) {
            remember(path);
            changes.push_back({FileChangeEvent::Create, path, {}});
        }
    } else if ((mask & IN_CLOSE_WRITE) != 0) {
        if (!isFolder)
            changes.push_back({FileChangeEvent::Written, path, {}});
    } else if ((mask & IN_DELETE) != 0) {
        if (!isFolder) {
            consumeListed(path);
            changes.push_back({FileChangeEvent::Delete, path, {}});
        }
    } else if ((mask & IN_MOVED_FROM) != 0) {
        const int movedFolder = isFolder ? findChild(watch, name) : -1;
        // A folder that is not watched (hidden, or not reached yet) has nothing to carry along;
        // should it arrive somewhere in the tree, it counts as moved in. One created a moment
        // ago and still waiting for its first listing is the exception: its listing must follow
        // it to its new name, or the files copied into it would never be reported.
        if (isFolder && movedFolder < 0 && createdJobFor(path) == jobs.end())
            return;
        if (!isFolder)
            consumeListed(path);
        pendingMoves.push_back({cookie, path, movedFolder, isFolder,
                                now + static_cast<std::uint64_t>(options.moveWait.count())});
    } else if ((mask & IN_MOVED_TO) != 0) {
        // The kernel gives both halves of a rename the same cookie; other events may come
        // between them, so they are paired by cookie, not by order.
        const auto partner =
            std::find_if(pendingMoves.begin(), pendingMoves.end(),
                         [cookie](const PendingMove& move) { return move.cookie == cookie; });
        if (partner != pendingMoves.end()) {
            const PendingMove move = *partner;
            pendingMoves.erase(partner);
            if (isFolder && move.movedFolder < 0) {
                const auto job = createdJobFor(move.path);
                if (job != jobs.end() && !isHidden(name)) {
                    job->path = path;
                    job->parent = watch;
                    job->name = std::string(name);
                } else if (job != jobs.end()) {
                    jobs.erase(job);
                }
            } else if (isFolder) {
                // A renamed folder keeps its watches: only its own link to the parent changes,
                // and every path below it follows from that.
                const auto folder = folders.find(move.movedFolder);
                if (folder == folders.end())
                    return;
                if (isHidden(name)) {
                    removeFolderTree(move.movedFolder);
                    changes.push_back({FileChangeEvent::FolderGone, move.path, {}});
                } else {
                    folder->second.parent = watch;
                    folder->second.name = std::string(name);
                    changes.push_back({FileChangeEvent::FolderRename, path, move.path});
                }
            } else if (!consumeListed(path)) {
                remember(path);
                changes.push_back({FileChangeEvent::Rename, path, move.path});
            }
        } else if (isFolder) {
            // Moved in from outside: watched with its sub-folders, but what it holds is not
            // news, as for a folder that was there all along.
            if (!isHidden(name))
                jobs.push_front({path, watch, std::string(name), ScanMode::Existing, true, false});
        } else if (!consumeListed(path)) {
            remember(path);
            changes.push_back({FileChangeEvent::Create, path, {}});
        }
    }
}

std::vector<FileChange> TreeWatcher::continueScan(std::chrono::microseconds budget) {
    std::vector<FileChange> changes;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (unsigned done = 1; !jobs.empty(); ++done) {
        const ScanJob job = std::move(jobs.front());
        jobs.pop_front();
        scanFolder(job, changes);
        // The clock is read now and then only: a folder takes a few microseconds.
        if (done % 8 == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
    }
    if (jobs.empty())
        finishScan();
    return changes;
}

void TreeWatcher::finishScan() {
    if (!rescanning)
        return;
    rescanning = false;
    // Folders the rescan did not reach again have left the tree while events were lost.
    for (auto folder = folders.begin(); folder != folders.end();) {
        if (folder->second.generation != generation) {
            inotify_rm_watch(inotifyDescriptor, folder->first);
            folder = folders.erase(folder);
        } else {
            ++folder;
        }
    }
}

void TreeWatcher::scanFolder(const ScanJob& job, std::vector<FileChange>& changes) {
    if (options.beforeWatch)
        options.beforeWatch(job.path);
    const int watch = addWatch(job.path, job.followLinks);
    int childParent = -1;
    if (watch < 0) {
        lastWatchError = errno;
        if (errno != ENOSPC)
            return; // gone, not a folder, a link, or not ours to read
        // Out of watches: the folder is listed all the same, so that the user can be told how
        // many folders are left unwatched.
        ++unwatchedFolders;
        watchLimitMet = true;
    } else {
        const bool parentKnown = job.parent >= 0 && folders.contains(job.parent);
        Folder placed{parentKnown ? job.parent : -1, parentKnown ? job.name : job.path, generation};
        const auto known = folders.find(watch);
        if (known != folders.end()) {
            // The same folder again: reached twice (a bind mount can make a loop) or created
            // while its parent was being listed. Only a rescan, or a created folder whose
            // contents were not looked at yet, goes on.
            Folder& folder = known->second;
            const bool again = folder.generation != generation ||
                               (job.mode == ScanMode::Created && !folder.contentsReported);
            if (!again)
                return;
            placed.contentsReported = folder.contentsReported;
            folder = placed;
        } else {
            folders.emplace(watch, placed);
        }
        if (job.mode == ScanMode::Created)
            folders[watch].contentsReported = true;
        childParent = watch;
    }

    const int openFlags =
        O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (job.followLinks ? 0 : O_NOFOLLOW);
    const int folderDescriptor = open(job.path.c_str(), openFlags);
    if (folderDescriptor < 0)
        return;
    DIR* folder = fdopendir(folderDescriptor);
    if (folder == nullptr) {
        close(folderDescriptor);
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        struct stat info {};
        bool haveInfo = false;
        if (entry->d_type == DT_UNKNOWN || job.mode == ScanMode::Rescan) {
            if (fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            haveInfo = true;
            isFolder = S_ISDIR(info.st_mode);
        }
        const std::string path = JoinPath(job.path, name);
        if (isFolder) {
            if (isHidden(name))
                continue;
            ScanJob child{path, childParent, std::string(name), job.mode, job.urgent, false};
            if (job.urgent)
                jobs.push_front(std::move(child));
            else
                jobs.push_back(std::move(child));
        } else if (job.mode == ScanMode::Created) {
            reportListed(path, changes);
        } else if (job.mode == ScanMode::Rescan && options.reportAfterOverflow && haveInfo &&
                   S_ISREG(info.st_mode) && !earlier(info.st_ctim, rescanSince) &&
                   !reportedRecently.contains(path)) {
            reportListed(path, changes);
        }
    }
    closedir(folder);
}

void TreeWatcher::reportListed(const std::string& path, std::vector<FileChange>& changes) {
    if (listedRecently.contains(path) || listedBefore.contains(path))
        return;
    listedRecently.insert(path);
    remember(path);
    changes.push_back({FileChangeEvent::Create, path, {}});
}

bool TreeWatcher::consumeListed(const std::string& path) {
    const bool recently = listedRecently.erase(path) != 0;
    const bool before = listedBefore.erase(path) != 0;
    return recently || before;
}

void TreeWatcher::remember(const std::string& path) {
    const std::time_t now = wallTime().tv_sec;
    reportedOrder.emplace_back(now, path);
    reportedRecently[path] = now;
    while (!reportedOrder.empty() && (reportedOrder.front().first < now - reportMemorySeconds ||
                                      reportedOrder.size() > reportMemoryEntries)) {
        const auto& [time, oldPath] = reportedOrder.front();
        const auto known = reportedRecently.find(oldPath);
        if (known != reportedRecently.end() && known->second == time)
            reportedRecently.erase(known);
        reportedOrder.pop_front();
    }
}

void TreeWatcher::startRescan(std::vector<FileChange>& changes) {
    // The partners of files moved away may be among the lost events; a file that arrived
    // elsewhere in the tree is found again by the rescan. Folders are settled by the rescan.
    for (const PendingMove& move : pendingMoves) {
        if (!move.isFolder)
            changes.push_back({FileChangeEvent::Delete, move.path, {}});
    }
    pendingMoves.clear();

    // Lost events came after the queue was last read to the end.
    timespec since = lastCompleteRead;
    since.tv_sec -= options.overflowMargin.count();
    if (!rescanning || earlier(since, rescanSince))
        rescanSince = since;
    rescanning = true;
    unwatchedFolders = 0;
    ++generation;
    jobs.push_front({rootPath, -1, rootPath, ScanMode::Rescan, false, true});
}

std::vector<FileChange> TreeWatcher::expireMoves(std::uint64_t now) {
    std::vector<FileChange> changes;
    while (!pendingMoves.empty() && pendingMoves.front().deadline <= now) {
        const PendingMove move = std::move(pendingMoves.front());
        pendingMoves.pop_front();
        if (!move.isFolder) {
            changes.push_back({FileChangeEvent::Delete, move.path, {}});
        } else if (folders.contains(move.movedFolder)) {
            removeFolderTree(move.movedFolder);
            changes.push_back({FileChangeEvent::FolderGone, move.path, {}});
        } else if (const auto job = createdJobFor(move.path); job != jobs.end()) {
            jobs.erase(job);
        }
    }
    return changes;
}

std::optional<std::uint64_t> TreeWatcher::nextMoveDeadline() const {
    if (pendingMoves.empty())
        return std::nullopt;
    return pendingMoves.front().deadline;
}

std::optional<std::size_t> TreeWatcher::takeWatchLimitNotice() {
    if (!jobs.empty() || !watchLimitMet || watchLimitTold)
        return std::nullopt;
    watchLimitTold = true;
    return unwatchedFolders;
}

void TreeWatcher::removeFolderTree(int watch) {
    std::vector<int> doomed;
    for (const auto& [candidate, folder] : folders) {
        // Walk up from each folder; the bound guards against a broken chain.
        int current = candidate;
        for (std::size_t steps = 0; current >= 0 && steps <= folders.size(); ++steps) {
            if (current == watch) {
                doomed.push_back(candidate);
                break;
            }
            const auto parent = folders.find(current);
            current = parent == folders.end() ? -1 : parent->second.parent;
        }
    }
    for (const int doomedWatch : doomed) {
        inotify_rm_watch(inotifyDescriptor, doomedWatch);
        folders.erase(doomedWatch);
    }
}

std::string TreeWatcher::pathOf(int watch) const {
    std::vector<const std::string*> names;
    int current = watch;
    for (std::size_t steps = 0; current >= 0 && steps <= folders.size(); ++steps) {
        const auto folder = folders.find(current);
        if (folder == folders.end())
            break;
        names.push_back(&folder->second.name);
        current = folder->second.parent;
    }
    if (names.empty())
        return {};
    std::string path = *names.back();
    for (auto name = names.rbegin() + 1; name != names.rend(); ++name)
        path = JoinPath(path, **name);
    return path;
}

std::deque<TreeWatcher::ScanJob>::iterator TreeWatcher::createdJobFor(const std::string& path) {
    return std::find_if(jobs.begin(), jobs.end(), [&path](const ScanJob& candidate) {
        return candidate.mode == ScanMode::Created && candidate.path == path;
    });
}

int TreeWatcher::findChild(int parent, std::string_view name) const {
    for (const auto& [watch, folder] : folders) {
        if (folder.parent == parent && folder.name == name)
            return watch;
    }
    return -1;
}

int TreeWatcher::addWatch(const std::string& path, bool followLinks) {
    if (options.watchLimit != 0 && folders.size() >= options.watchLimit) {
        errno = ENOSPC;
        return -1;
    }
    // IN_ONLYDIR and IN_DONT_FOLLOW make the check and the watch one step: a folder replaced by
    // a file or a link after it was listed is refused rather than watched (inotify(7)).
    std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                         IN_ONLYDIR | IN_EXCL_UNLINK;
    if (!followLinks)
        mask |= IN_DONT_FOLLOW;
    return inotify_add_watch(inotifyDescriptor, path.c_str(), mask);
}

std::vector<std::string> TreeWatcher::watchedFolders() const {
    std::vector<std::string> paths;
    for (const auto& entry : folders)
        paths.push_back(pathOf(entry.first));
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<int> TreeWatcher::watchFor(std::string_view fullPath) const {
    for (const auto& entry : folders) {
        if (pathOf(entry.first) == fullPath)
            return entry.first;
    }
    return std::nullopt;
}

timespec TreeWatcher::wallTime() const {
    if (options.wallClock)
        return options.wallClock();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}
