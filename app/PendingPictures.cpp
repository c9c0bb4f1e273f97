#include "PendingPictures.h"

#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <algorithm>
#include <utility>

namespace {

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

// path itself, or a path below it.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& place) {
    return path.starts_with(place) && (path.size() == place.size() || path[place.size()] == u'/');
}

// A file's name for a line shown to the user, with control characters (a line break is allowed
// in a Linux file name) shown as replacement characters.
QString FileNameOf(const std::u16string& path) {
    return QString::fromStdString(TerminalSafeText(WideToUtf8(path.substr(path.rfind(u'/') + 1))));
}

PendingPictures::FileState StateOf(const std::optional<queue::FileIdentity>& file) {
    if (!file)
        return {};
    return {file->size, file->modifiedNs};
}

} // namespace

PendingPictures::PendingPictures(std::mutex& pendingLock, PublishingWindow* window,
                                 PublishingQueue& stored, const PublishingTimerFactory& timers,
                                 std::function<void()> released)
    : pendingLock(pendingLock), window(window), stored(stored), released(std::move(released)),
      heldBackTimer(timers([this] { OnHeldBackTimer(); })) {}

bool PendingPictures::Contains(const std::u16string& path) {
    std::lock_guard guard(pendingLock);
    return pending.contains(path);
}

bool PendingPictures::Add(const std::u16string& path, PublishingWindow::ListKey key,
                          const queue::FileIdentity& file) {
    std::lock_guard guard(pendingLock);
    PendingEntry entry;
    entry.listKey = key;
    entry.sequence = ++pendingCounter;
    entry.device = file.device;
    entry.inode = file.inode;
    if (file.device != 0 || file.inode != 0)
        entry.state = {file.size, file.modifiedNs};
    // Written down before the worker can see it, so that its sending comes after.
    const bool flush = stored.Add(entry.sequence, path, file);
    pending.emplace(path, std::move(entry));
    return flush;
}

bool PendingPictures::Restore(const std::vector<PublishingQueue::Loaded>& pictures) {
    bool added = false;
    std::vector<Refusal> refused;
    for (const PublishingQueue::Loaded& picture : pictures) {
        if (picture.gone) {
            window->showNotice(resourceText(IDS_FILE_GONE).arg(FileNameOf(picture.path)));
            continue;
        }
        {
            std::lock_guard guard(pendingLock);
            if (pending.contains(picture.path)) {
                // Accepted again while the queue was being read: one row is enough.
                stored.Remove(picture.sequence);
                continue;
            }
        }
        // The list is not asked under the lock, which the worker may be waiting for.
        const PublishingWindow::ListKey key = window->addListEntry(picture.path);
        if (key == nullptr)
            continue;
        std::lock_guard guard(pendingLock);
        PendingEntry entry;
        entry.listKey = key;
        entry.sequence = picture.sequence;
        entry.device = picture.file.device;
        entry.inode = picture.file.inode;
        entry.state = {picture.file.size, picture.file.modifiedNs};
        entry.refused = picture.refused;
        pending.emplace(picture.path, std::move(entry));
        added = true;
        if (picture.refused)
            refused.push_back({key, picture.error});
    }
    // Told once the lock is let go of.
    for (const Refusal& picture : refused)
        window->setListEntryState(picture.listKey,
                                  {PictureState::Kind::Refused, 0, {}, picture.error});
    return added;
}

std::optional<PublishingWindow::ListKey> PendingPictures::Remove(const std::u16string& path,
                                                                 bool& sending) {
    std::lock_guard guard(pendingLock);
    const auto found = pending.find(path);
    if (found == pending.end())
        return std::nullopt;
    const PublishingWindow::ListKey key = found->second.listKey;
    // Taken off by the user: remembered, so that no catch-up offers it again.
    stored.Settle(found->second.sequence);
    pending.erase(found);
    sending = currentFile == path;
    return key;
}

void PendingPictures::OnHeldBackTimer() {
    bool wereHeld = false;
    {
        std::lock_guard guard(pendingLock);
        for (auto& [path, entry] : pending)
            wereHeld = std::exchange(entry.heldBack, false) || wereHeld;
    }
    if (!wereHeld) {
        heldBackDelay = firstHeldBackDelay;
        return;
    }
    released();
}

void PendingPictures::CheckHeldBack(bool uploadRunning) {
    struct Held {
        PublishingWindow::ListKey listKey;
        std::u16string path;
        std::uint64_t device;
        std::uint64_t inode;
        std::u16string reason;
        bool told;
    };
    std::vector<Held> held;
    {
        std::lock_guard guard(pendingLock);
        for (auto& [path, entry] : pending) {
            if (entry.heldBack) {
                held.push_back({entry.listKey, path, entry.device, entry.inode, entry.reason,
                                entry.reasonShown});
                entry.reasonShown = true;
            }
        }
    }
    bool waiting = false;
    for (const Held& picture : held) {
        if (!IsGone(picture.path)) {
            waiting = true;
            // Once: later attempts that fail alike would only hide the progress of the others.
            if (!picture.told) {
                window->setListEntryState(picture.listKey,
                                          {PictureState::Kind::Unreadable, 0, {}, picture.reason});
                window->showNotice(
                    resourceText(IDS_FILE_NOT_READ)
                        .arg(FileNameOf(picture.path), QString::fromStdU16String(picture.reason)));
            }
            continue;
        }
        // Renamed where no event could tell (a picture picked outside the watched folder, or
        // with the watcher stopped): the same file under another name in its folder.
        if (const auto moved = FindByIdentity(picture.path, picture.device, picture.inode)) {
            Move(picture.path, *moved);
            std::lock_guard guard(pendingLock);
            if (const auto found = pending.find(*moved); found != pending.end())
                found->second.heldBack = false;
            continue;
        }
        DropGone(picture.path, uploadRunning);
    }
    if (!waiting) {
        if (!heldBackTimer->isActive())
            heldBackDelay = firstHeldBackDelay;
        return;
    }
    if (!heldBackTimer->isActive()) {
        heldBackTimer->start(heldBackDelay);
        heldBackDelay = std::min(2 * heldBackDelay, longestHeldBackDelay);
    }
}

void PendingPictures::Move(const std::u16string& old, const std::u16string& moved) {
    struct Moved {
        std::u16string to;
        PublishingWindow::ListKey oldKey;
        bool kept;
    };
    std::vector<Moved> moves;
    {
        std::lock_guard guard(pendingLock);
        std::vector<std::u16string> affected;
        for (const auto& [path, entry] : pending) {
            if (IsAtOrBelow(path, old))
                affected.push_back(path);
        }
        for (const std::u16string& from : affected) {
            std::u16string to = moved + from.substr(old.size());
            if (to == from)
                continue;
            auto node = pending.extract(from);
            const PublishingWindow::ListKey key = node.mapped().listKey;
            // Renamed over a picture that is queued too: that one names this file now.
            const bool kept = !pending.contains(to);
            if (kept) {
                stored.SetPath(node.mapped().sequence, to);
                node.key() = to;
                pending.insert(std::move(node));
            } else {
                stored.Remove(node.mapped().sequence);
            }
            if (currentFile == from)
                currentFile = kept ? to : std::u16string();
            moves.push_back({std::move(to), key, kept});
        }
    }
    // The list is not asked under the lock, which the worker may be waiting for.
    for (const Moved& move : moves) {
        window->removeListEntry(move.oldKey);
        if (!move.kept)
            continue;
        const PublishingWindow::ListKey key = window->addListEntry(move.to);
        bool placed = false;
        {
            std::lock_guard guard(pendingLock);
            const auto found = pending.find(move.to);
            if (found != pending.end() && found->second.listKey == move.oldKey) {
                found->second.listKey = key;
                placed = true;
            }
        }
        // Published meanwhile: its entry is gone with it.
        if (!placed && key != nullptr)
            window->removeListEntry(key);
    }
}

void PendingPictures::DropGone(const std::u16string& path, bool uploadRunning) {
    PublishingWindow::ListKey key = nullptr;
    {
        std::lock_guard guard(pendingLock);
        const auto found = pending.find(path);
        // The picture being sent is read from the file it opened: its upload decides.
        if (found == pending.end() || (uploadRunning && currentFile == path))
            return;
        key = found->second.listKey;
        stored.Remove(found->second.sequence);
        pending.erase(found);
    }
    window->markGone(key);
    window->showNotice(resourceText(IDS_FILE_GONE).arg(FileNameOf(path)));
}

void PendingPictures::OnPathGone(const std::u16string& path, bool uploadRunning) {
    std::vector<std::u16string> affected;
    {
        std::lock_guard guard(pendingLock);
        for (const auto& [queued, entry] : pending) {
            if (IsAtOrBelow(queued, path))
                affected.push_back(queued);
        }
    }
    // The event may be older than a file made again under the same name.
    for (const std::u16string& queued : affected) {
        if (IsGone(queued))
            DropGone(queued, uploadRunning);
    }
}

bool PendingPictures::WrittenWhileQueued(const std::u16string& path,
                                         const std::optional<queue::FileIdentity>& file,
                                         bool uploadRunning) {
    const FileState now = StateOf(file);
    std::lock_guard guard(pendingLock);
    const auto found = pending.find(path);
    if (found == pending.end())
        return false;
    // A picture waiting is read when its turn comes; the one being sent goes again, unless
    // nothing changed since it was queued.
    if (uploadRunning && currentFile == path && now != found->second.state) {
        found->second.rewritten = true;
        found->second.state = now;
        if (file)
            stored.SetFile(found->second.sequence, *file);
    }
    return true;
}

bool PendingPictures::WrittenSincePublished(const std::u16string& path,
                                            const std::optional<queue::FileIdentity>& file,
                                            std::chrono::steady_clock::time_point now) {
    std::erase_if(recentlyPublished,
                  [now](const auto& entry) { return now - entry.second.when > rewriteWindow; });
    const auto published = recentlyPublished.find(path);
    if (published == recentlyPublished.end() || published->second.state == StateOf(file))
        return false;
    // The service keeps one copy of the same content, so sending it again costs nothing when
    // it had been complete, and replaces nothing: the complete picture is never the missing one.
    recentlyPublished.erase(published);
    return true;
}

void PendingPictures::NotePublished(const Published& picture,
                                    std::chrono::steady_clock::time_point now) {
    recentlyPublished[picture.path] = {now, picture.state};
}

bool PendingPictures::HasPending() {
    std::lock_guard guard(pendingLock);
    return !pending.empty();
}

bool PendingPictures::HasReady() {
    std::lock_guard guard(pendingLock);
    return std::any_of(pending.begin(), pending.end(),
                       [](const auto& entry) { return !entry.second.heldBack; });
}

std::size_t PendingPictures::Count() {
    std::lock_guard guard(pendingLock);
    return pending.size();
}

bool PendingPictures::HasKey(PublishingWindow::ListKey key) {
    std::lock_guard guard(pendingLock);
    return std::any_of(pending.begin(), pending.end(),
                       [key](const auto& entry) { return entry.second.listKey == key; });
}

PublishingWindow::ListKey PendingPictures::SendingKey() {
    std::lock_guard guard(pendingLock);
    const auto found = FindCurrentLocked();
    return found == pending.end() ? nullptr : found->second.listKey;
}

std::optional<PendingPictures::Refusal> PendingPictures::TakeRefused() {
    std::lock_guard guard(pendingLock);
    return std::exchange(refusal, std::nullopt);
}

std::int64_t PendingPictures::TakeFailed() {
    std::lock_guard guard(pendingLock);
    return std::exchange(failedSequence, 0);
}

PendingPictures::Entries::iterator PendingPictures::FindCurrentLocked() {
    // The picture handed out is looked up by its number, not its path: a path that does not
    // survive the round trip through UTF-8, or a picture renamed while it was sent, would
    // otherwise stay queued and be sent again.
    return std::find_if(pending.begin(), pending.end(), [this](const auto& entry) {
        return entry.second.sequence == currentSequence;
    });
}

std::optional<PendingPictures::Published> PendingPictures::SettleCurrentLocked() {
    const auto found = FindCurrentLocked();
    if (found == pending.end())
        return std::nullopt;
    // Written again while it was sent: what went out may be incomplete.
    if (std::exchange(found->second.rewritten, false))
        return std::nullopt;
    Published published{found->second.listKey, found->first, found->second.state};
    stored.Settle(found->second.sequence);
    pending.erase(found);
    return published;
}

std::u16string PendingPictures::TakeNextLocked() {
    // Pictures that could not be read wait behind the others, so that they never hold the
    // queue up; those the service refused go after every other one.
    auto oldest = pending.end();
    const auto before = [](const PendingEntry& one, const PendingEntry& other) {
        return std::pair(one.refused, one.sequence) < std::pair(other.refused, other.sequence);
    };
    for (auto entry = pending.begin(); entry != pending.end(); ++entry) {
        if (!entry->second.heldBack &&
            (oldest == pending.end() || before(entry->second, oldest->second)))
            oldest = entry;
    }
    currentFile = oldest != pending.end() ? oldest->first : std::u16string();
    currentSequence = oldest != pending.end() ? oldest->second.sequence : 0;
    if (currentSequence != 0)
        stored.SetState(currentSequence, queue::PictureState::Sending, {}, false);
    return currentFile;
}

void PendingPictures::HoldBackCurrentLocked(const std::u16string& reason) {
    const auto found = FindCurrentLocked();
    if (found == pending.end())
        return;
    // Kept, behind the others: the interface thread looks at it once the upload has ended.
    found->second.heldBack = true;
    found->second.reason = reason;
    stored.SetState(found->second.sequence, queue::PictureState::Unreadable, reason, true);
    found->second.rewritten = false;
}

void PendingPictures::ReturnCurrentLocked() {
    const auto current = FindCurrentLocked();
    if (current != pending.end() && !current->second.heldBack)
        stored.SetState(currentSequence, queue::PictureState::Waiting, {}, false);
    currentFile.clear();
    currentSequence = 0;
}

void PendingPictures::FinishCurrentLocked(bool failed, bool refused,
                                          const std::u16string& errorText) {
    // The picture under way when it failed waits for its next attempt; one that could not be
    // read is held back already.
    const auto current = FindCurrentLocked();
    if (failed && current != pending.end() && !current->second.heldBack) {
        if (refused) {
            current->second.refused = true;
            refusal = Refusal{current->second.listKey, errorText};
        }
        stored.SetState(currentSequence,
                        refused ? queue::PictureState::Refused : queue::PictureState::Retrying,
                        errorText, true);
        failedSequence = currentSequence;
    }
    currentFile.clear();
    currentSequence = 0;
}
