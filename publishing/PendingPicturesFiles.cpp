#include "PendingPictures.h"

#include <algorithm>
#include <limits>
#include <utility>

// What becomes of the queued pictures' files: renamed, gone, written again, or not readable.

void PendingPictures::OnHeldBackTimer() {
    bool wereHeld = false;
    // The held-back ones are the last turns.
    const auto firstHeld =
        pending.turns.lower_bound(Turn{2, std::numeric_limits<std::int64_t>::min()}, TurnOrder());
    const auto pastHeld =
        pending.turns.lower_bound(Turn{3, std::numeric_limits<std::int64_t>::min()}, TurnOrder());
    wereHeld = firstHeld != pastHeld;
    std::vector<PendingEntry*> held;
    for (auto found = firstHeld; found != pastHeld; ++found)
        held.push_back(&*found);
    for (PendingEntry* entry : held) {
        Unindex(*entry);
        entry->heldBack = false;
        Index(*entry);
    }
    if (!wereHeld) {
        heldBackDelay = firstHeldBackDelay;
        return;
    }
    released();
}

void PendingPictures::CheckHeldBack(bool uploadRunning) {
    struct Held {
        ListKey listKey;
        std::u16string path;
        std::uint64_t device;
        std::uint64_t inode;
        std::u16string reason;
        bool told;
    };
    std::vector<Held> held;
    const auto pastHeld =
        pending.turns.lower_bound(Turn{3, std::numeric_limits<std::int64_t>::min()}, TurnOrder());
    for (auto found = pending.turns.lower_bound(Turn{2, std::numeric_limits<std::int64_t>::min()},
                                                TurnOrder());
         found != pastHeld; ++found) {
        PendingEntry& entry = *found;
        const auto reason = heldBackReasons.find(entry.sequence);
        held.push_back({entry.listKey, entry.path.str(), entry.device, entry.inode,
                        reason == heldBackReasons.end() ? std::u16string() : reason->second,
                        entry.reasonShown});
        entry.reasonShown = true;
    }
    bool waiting = false;
    for (const Held& picture : held) {
        if (!IsGone(picture.path)) {
            waiting = true;
            // Once: later attempts that fail alike would only hide the progress of the others.
            if (!picture.told) {
                display->setListEntryState(picture.listKey,
                                           {PictureState::Kind::Unreadable, 0, {}, picture.reason});
                display->tellFileNotRead(picture.path, picture.reason);
            }
            continue;
        }
        // Renamed where no event could tell (a picture picked outside the watched folder, or
        // with the watcher stopped): the same file under another name in its folder.
        if (const auto moved = FindByIdentity(picture.path, picture.device, picture.inode)) {
            Move(picture.path, *moved);
            if (const auto found = pending.find(*moved);
                found != pending.entries.end() && found->heldBack) {
                Unindex(*found);
                found->heldBack = false;
                Index(*found);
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
        SharedPath to;
        ListKey oldKey;
        bool kept;
    };
    std::vector<Moved> moves;
    for (const std::u16string& from : AtOrBelow(old)) {
        std::u16string to = moved + from.substr(old.size());
        if (to == from)
            continue;
        const auto found = pending.find(from);
        if (found == pending.entries.end())
            continue;
        PendingEntry& entry = *found;
        Unindex(entry);
        pending.entries.erase(pending.entries.iterator_to(entry));
        const ListKey key = entry.listKey;
        // Renamed over a picture that is queued too: that one names this file now.
        const bool kept = !pending.contains(to);
        if (kept) {
            stored.SetPath(entry.sequence, to);
            entry.path = SharedPath(to);
            pending.entries.insert(entry);
            Index(entry);
        } else {
            stored.Remove(entry.sequence);
            heldBackReasons.erase(entry.sequence);
            pending.free(entry);
        }
        if (currentFile == from)
            currentFile = kept ? to : std::u16string();
        moves.push_back({kept ? entry.path : SharedPath(), key, kept});
    }
    for (const Moved& move : moves) {
        display->removeListEntry(move.oldKey);
        if (!move.kept)
            continue;
        const ListKey key = display->addListEntry(move.to);
        bool placed = false;
        const auto found = pending.find(move.to.str());
        if (found != pending.entries.end() && found->listKey == move.oldKey) {
            Unindex(*found);
            found->listKey = key;
            Index(*found);
            placed = true;
        }
        // Published meanwhile: its entry is gone with it.
        if (!placed && key != nullptr)
            display->removeListEntry(key);
    }
}

void PendingPictures::DropGone(const std::u16string& path, bool uploadRunning) {
    ListKey key = nullptr;
    const auto found = pending.find(path);
    // The picture being sent is read from the file it opened: its upload decides.
    if (found == pending.entries.end() || (uploadRunning && currentFile == path))
        return;
    key = found->listKey;
    stored.Remove(found->sequence);
    Erase(*found);
    display->markGone(key);
    display->tellFileGone(path);
}

void PendingPictures::OnPathGone(const std::u16string& path, bool uploadRunning) {
    std::vector<std::u16string> affected;
    affected = AtOrBelow(path);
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
    const auto found = pending.find(path);
    if (found == pending.entries.end())
        return false;
    // A picture waiting is read when its turn comes; the one being sent goes again, unless
    // nothing changed since it was queued.
    if (found->refusedForGood && now != found->state) {
        found->state = now;
        Unrefuse(*found);
        if (file)
            stored.SetFile(found->sequence, *file);
        return true;
    }
    if (uploadRunning && currentFile == path && now != found->state) {
        found->rewritten = true;
        found->state = now;
        // Its upload in pieces holds other bytes now (SetFile forgets it in the store too).
        resumes.erase(found->sequence);
        if (file)
            stored.SetFile(found->sequence, *file);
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
