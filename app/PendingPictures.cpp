#include "PendingPictures.h"

#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <algorithm>
#include <set>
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
    InsertLocked(path, std::move(entry));
    return flush;
}

bool PendingPictures::InsertLocked(std::u16string path, PendingEntry entry) {
    const auto [placed, inserted] = pending.try_emplace(std::move(path), std::move(entry));
    if (inserted)
        IndexLocked(placed);
    return inserted;
}

void PendingPictures::EraseLocked(Entries::iterator found) {
    UnindexLocked(found->second);
    pending.erase(found);
}

void PendingPictures::IndexLocked(Entries::iterator placed) {
    const PendingEntry& entry = placed->second;
    bySequence[entry.sequence] = placed;
    if (entry.heldBack)
        heldBackSequences.insert(entry.sequence);
    else
        readyOrder.emplace(entry.refused, entry.sequence);
    if (entry.listKey != nullptr)
        listKeys.insert(entry.listKey);
}

void PendingPictures::UnindexLocked(const PendingEntry& entry) {
    bySequence.erase(entry.sequence);
    heldBackSequences.erase(entry.sequence);
    readyOrder.erase({entry.refused, entry.sequence});
    listKeys.erase(entry.listKey);
}

std::vector<std::u16string> PendingPictures::AtOrBelowLocked(const std::u16string& place) const {
    // Every path that starts with place sorts after it and before any that does not.
    std::vector<std::u16string> paths;
    for (auto found = pending.lower_bound(place);
         found != pending.end() && found->first.starts_with(place); ++found) {
        if (IsAtOrBelow(found->first, place))
            paths.push_back(found->first);
    }
    return paths;
}

std::unique_ptr<PendingPictures::Prepared>
PendingPictures::Prepare(std::vector<PublishingQueue::Loaded> pictures) {
    auto prepared = std::make_unique<Prepared>();
    const auto first = std::find_if(pictures.begin(), pictures.end(), [](const auto& picture) {
        return !picture.gone && !picture.refused;
    });
    const auto firstRefused = std::find_if(pictures.begin(), pictures.end(),
                                           [](const auto& picture) { return !picture.gone; });
    if (first != pictures.end())
        prepared->firstNextAttemptMs = first->nextAttemptMs;
    else if (firstRefused != pictures.end())
        prepared->firstNextAttemptMs = firstRefused->nextAttemptMs;
    prepared->inOrder.reserve(pictures.size());
    prepared->paths.reserve(pictures.size());
    prepared->bySequence.reserve(pictures.size());
    for (PublishingQueue::Loaded& picture : pictures) {
        if (picture.gone) {
            prepared->gone.push_back(std::move(picture.path));
            continue;
        }
        PendingEntry entry;
        entry.sequence = picture.sequence;
        entry.device = picture.file.device;
        entry.inode = picture.file.inode;
        entry.state = {picture.file.size, picture.file.modifiedNs};
        entry.refused = picture.refused;
        // An upload in pieces made before the stop is for the file as it was read back: one
        // written again since has lost it already (see PublishingQueue).
        entry.resume = {std::move(picture.resumeUrl), picture.resumeOffset, entry.state};
        const auto [placed, inserted] =
            prepared->entries.try_emplace(std::move(picture.path), std::move(entry));
        if (!inserted) {
            prepared->twice.push_back(picture.sequence);
            continue;
        }
        if (picture.refused)
            prepared->refused.emplace_back(prepared->inOrder.size(), std::move(picture.error));
        prepared->inOrder.push_back(placed);
        prepared->paths.push_back(placed->first);
        prepared->bySequence.emplace(picture.sequence, placed);
        prepared->readyOrder.emplace(picture.refused, picture.sequence);
    }
    return prepared;
}

bool PendingPictures::Restore(Prepared& prepared) {
    for (const std::u16string& path : prepared.gone)
        window->showNotice(resourceText(IDS_FILE_GONE).arg(FileNameOf(path)));
    for (const std::int64_t sequence : prepared.twice)
        stored.Remove(sequence);
    // One insertion into the list for the whole queue; the list is not asked under the lock,
    // which the worker may be waiting for.
    const std::vector<PublishingWindow::ListKey> keys =
        window->addListEntries(std::move(prepared.paths));
    std::vector<PublishingWindow::ListKey> taken(keys.size(), nullptr);
    std::vector<PublishingWindow::ListKey> unused;
    {
        std::lock_guard guard(pendingLock);
        for (std::size_t index = 0; index < prepared.inOrder.size(); ++index)
            prepared.inOrder[index]->second.listKey = index < keys.size() ? keys[index] : nullptr;
        const bool allListed =
            std::none_of(keys.begin(), keys.end(), [](auto key) { return key == nullptr; }) &&
            keys.size() == prepared.inOrder.size();
        if (pending.empty() && allListed) {
            // The usual start: nothing was queued before the file was read, and the queue is
            // taken over whole, with its indexes.
            pending.swap(prepared.entries);
            bySequence.swap(prepared.bySequence);
            readyOrder.swap(prepared.readyOrder);
            listKeys.reserve(keys.size());
            listKeys.insert(keys.begin(), keys.end());
            taken = keys;
        } else {
            for (std::size_t index = 0; index < prepared.inOrder.size(); ++index) {
                const auto picture = prepared.inOrder[index];
                const PublishingWindow::ListKey key = picture->second.listKey;
                if (key == nullptr)
                    continue;
                if (pending.contains(picture->first)) {
                    // Accepted again while the queue was being read: one row is enough.
                    stored.Remove(picture->second.sequence);
                    unused.push_back(key);
                    continue;
                }
                IndexLocked(pending.insert(prepared.entries.extract(picture)).position);
                taken[index] = key;
            }
        }
    }
    // Told once the lock is let go of.
    for (const PublishingWindow::ListKey key : unused)
        window->removeListEntry(key);
    for (const auto& [index, error] : prepared.refused) {
        if (taken[index] != nullptr)
            window->setListEntryState(taken[index], {PictureState::Kind::Refused, 0, {}, error});
    }
    return std::any_of(taken.begin(), taken.end(), [](auto key) { return key != nullptr; });
}

std::optional<PublishingWindow::ListKey>
PendingPictures::Remove(const std::u16string& path, bool& sending, std::string* resumeUrl) {
    std::lock_guard guard(pendingLock);
    const auto found = pending.find(path);
    if (found == pending.end())
        return std::nullopt;
    const PublishingWindow::ListKey key = found->second.listKey;
    if (resumeUrl != nullptr)
        *resumeUrl = found->second.resume.url;
    // Taken off by the user: remembered, so that no catch-up offers it again.
    stored.Settle(found->second.sequence);
    EraseLocked(found);
    sending = currentFile == path;
    return key;
}

void PendingPictures::OnHeldBackTimer() {
    bool wereHeld = false;
    {
        std::lock_guard guard(pendingLock);
        wereHeld = !heldBackSequences.empty();
        for (const std::int64_t sequence : std::set(std::move(heldBackSequences))) {
            const auto found = bySequence.at(sequence);
            // Unindexed already: the set it was in has been taken whole.
            found->second.heldBack = false;
            IndexLocked(found);
        }
        heldBackSequences.clear();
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
        for (const std::int64_t sequence : heldBackSequences) {
            const auto found = bySequence.at(sequence);
            PendingEntry& entry = found->second;
            held.push_back({entry.listKey, found->first, entry.device, entry.inode, entry.reason,
                            entry.reasonShown});
            entry.reasonShown = true;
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
            if (const auto found = pending.find(*moved);
                found != pending.end() && found->second.heldBack) {
                UnindexLocked(found->second);
                found->second.heldBack = false;
                IndexLocked(found);
            }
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
        for (const std::u16string& from : AtOrBelowLocked(old)) {
            std::u16string to = moved + from.substr(old.size());
            if (to == from)
                continue;
            auto node = pending.extract(from);
            UnindexLocked(node.mapped());
            const PublishingWindow::ListKey key = node.mapped().listKey;
            // Renamed over a picture that is queued too: that one names this file now.
            const bool kept = !pending.contains(to);
            if (kept) {
                stored.SetPath(node.mapped().sequence, to);
                node.key() = to;
                IndexLocked(pending.insert(std::move(node)).position);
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
                UnindexLocked(found->second);
                found->second.listKey = key;
                IndexLocked(found);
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
        EraseLocked(found);
    }
    window->markGone(key);
    window->showNotice(resourceText(IDS_FILE_GONE).arg(FileNameOf(path)));
}

void PendingPictures::OnPathGone(const std::u16string& path, bool uploadRunning) {
    std::vector<std::u16string> affected;
    {
        std::lock_guard guard(pendingLock);
        affected = AtOrBelowLocked(path);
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
        // Its upload in pieces holds other bytes now (SetFile forgets it in the store too).
        found->second.resume = {};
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
    return !readyOrder.empty();
}

std::size_t PendingPictures::Count() {
    std::lock_guard guard(pendingLock);
    return pending.size();
}

bool PendingPictures::HasKey(PublishingWindow::ListKey key) {
    std::lock_guard guard(pendingLock);
    return key != nullptr && listKeys.contains(key);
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
    const auto found = bySequence.find(currentSequence);
    return found == bySequence.end() ? pending.end() : found->second;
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
    EraseLocked(found);
    return published;
}

std::u16string PendingPictures::PeekNext() {
    std::lock_guard guard(pendingLock);
    return PeekNextLocked();
}

std::u16string PendingPictures::PeekNextLocked() const {
    return readyOrder.empty() ? std::u16string() : bySequence.at(readyOrder.begin()->second)->first;
}

std::pair<std::u16string, PendingPictures::Resume> PendingPictures::TakeNextResumable() {
    std::lock_guard guard(pendingLock);
    std::u16string path = TakeNextLocked();
    const auto found = FindCurrentLocked();
    return {std::move(path), found == pending.end() ? Resume{} : found->second.resume};
}

void PendingPictures::SetResumeLocked(const Resume& resume) {
    const auto found = FindCurrentLocked();
    if (found == pending.end())
        return;
    PendingEntry& entry = found->second;
    if (entry.resume.url == resume.url && entry.resume.offset == resume.offset)
        return;
    entry.resume = resume.url.empty() ? Resume{} : resume;
    stored.SetResume(entry.sequence, entry.resume.url, entry.resume.offset);
}

std::u16string PendingPictures::TakeNextLocked() {
    // Pictures that could not be read wait behind the others, so that they never hold the
    // queue up; those the service refused go after every other one.
    const bool any = !readyOrder.empty();
    currentSequence = any ? readyOrder.begin()->second : 0;
    currentFile = any ? bySequence.at(currentSequence)->first : std::u16string();
    if (currentSequence != 0)
        stored.SetState(currentSequence, queue::PictureState::Sending, {}, false);
    return currentFile;
}

void PendingPictures::HoldBackCurrentLocked(const std::u16string& reason) {
    const auto found = FindCurrentLocked();
    if (found == pending.end())
        return;
    // Kept, behind the others: the interface thread looks at it once the upload has ended.
    UnindexLocked(found->second);
    found->second.heldBack = true;
    IndexLocked(found);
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
            UnindexLocked(current->second);
            current->second.refused = true;
            IndexLocked(current);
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
