#include "PendingPictures.h"

#include "MediaKind.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// path itself, or a path below it.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& place) {
    return path.starts_with(place) && (path.size() == place.size() || path[place.size()] == u'/');
}

} // namespace

PendingPictures::FileState
PendingPictures::StateOf(const std::optional<queue::FileIdentity>& file) {
    if (!file)
        return {};
    return {file->size, file->modifiedNs};
}

PendingPictures::PendingPictures(publishing::QueueDisplay* display, PublishingQueue& stored,
                                 const PublishingTimerFactory& timers,
                                 std::function<void()> released)
    : display(display), stored(stored), released(std::move(released)),
      heldBackTimer(timers([this] { OnHeldBackTimer(); })) {}

PendingPictures::Queue::~Queue() {
    turns.clear();
    entries.clear();
}

PendingPictures::PendingEntry& PendingPictures::Queue::make() {
    if (unused.empty()) {
        blocks.push_back(std::make_unique<PendingEntry[]>(blockEntries));
        for (std::size_t index = blockEntries; index > 0; --index)
            unused.push_back(&blocks.back()[index - 1]);
    }
    PendingEntry& entry = *unused.back();
    unused.pop_back();
    ++made;
    return entry;
}

void PendingPictures::Queue::free(PendingEntry& entry) {
    // The hooks are left as they are by the assignment: unlinked.
    entry = PendingEntry();
    unused.push_back(&entry);
    if (--made == 0) {
        blocks.clear();
        unused.clear();
    }
}

PendingPictures::PendingEntry* PendingPictures::Queue::find(std::int64_t sequence) {
    for (const int group : {0, 1, 2}) {
        if (const auto found = turns.find(Turn{group, sequence}, TurnOrder()); found != turns.end())
            return &*found;
    }
    return nullptr;
}

PendingPictures::Entries::iterator PendingPictures::Queue::find(std::u16string_view path) {
    return entries.find(path, PathOrder());
}

void PendingPictures::Queue::swap(Queue& other) {
    entries.swap(other.entries);
    turns.swap(other.turns);
    blocks.swap(other.blocks);
    unused.swap(other.unused);
    std::swap(made, other.made);
}

bool PendingPictures::Contains(const std::u16string& path) {
    return pending.contains(path);
}

bool PendingPictures::Add(const SharedPath& path, ListKey key, const queue::FileIdentity& file) {
    PendingEntry& entry = pending.make();
    entry.path = path;
    entry.listKey = key;
    entry.sequence = ++pendingCounter;
    entry.video = MediaKindOf(path.str()) == MediaKind::Video;
    entry.device = file.device;
    entry.inode = file.inode;
    if (file.device != 0 || file.inode != 0)
        entry.state = {file.size, file.modifiedNs};
    // Written down before it can be handed out, so that its sending comes after.
    const bool flush = stored.Add(entry.sequence, path.str(), file);
    Insert(entry);
    return flush;
}

bool PendingPictures::Insert(PendingEntry& entry) {
    if (!pending.entries.insert(entry).second) {
        pending.free(entry);
        return false;
    }
    Index(entry);
    return true;
}

void PendingPictures::Erase(PendingEntry& entry) {
    Unindex(entry);
    heldBackReasons.erase(entry.sequence);
    resumes.erase(entry.sequence);
    pending.entries.erase(pending.entries.iterator_to(entry));
    pending.free(entry);
}

void PendingPictures::Index(PendingEntry& entry) {
    pending.turns.insert(entry);
    if (entry.refusedForGood)
        ++finals;
    else if (entry.video)
        ++videos;
    if (entry.listKey != nullptr)
        listKeys.insert(entry.listKey);
}

void PendingPictures::Unindex(PendingEntry& entry) {
    if (entry.byTurn.is_linked()) {
        pending.turns.erase(pending.turns.iterator_to(entry));
        if (entry.refusedForGood)
            --finals;
        else if (entry.video)
            --videos;
    }
    listKeys.erase(entry.listKey);
}

std::vector<std::u16string> PendingPictures::AtOrBelow(const std::u16string& place) const {
    // Every path that starts with place sorts after it and before any that does not.
    std::vector<std::u16string> paths;
    for (auto found = pending.entries.lower_bound(place, PathOrder());
         found != pending.entries.end() && found->path.startsWith(place); ++found) {
        std::u16string path = found->path.str();
        if (IsAtOrBelow(path, place))
            paths.push_back(std::move(path));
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
    for (PublishingQueue::Loaded& picture : pictures) {
        if (picture.gone) {
            prepared->gone.push_back(picture.path.str());
            continue;
        }
        PendingEntry& placed = prepared->pictures.make();
        placed.path = std::move(picture.path);
        placed.sequence = picture.sequence;
        placed.device = picture.file.device;
        placed.inode = picture.file.inode;
        placed.state = {picture.file.size, picture.file.modifiedNs};
        placed.refused = picture.refused;
        placed.refusedForGood = picture.refusedForGood;
        placed.video = MediaKindOf(placed.path.str()) == MediaKind::Video;
        // An upload in pieces made before the stop is for the file as it was read back: one
        // written again since has lost it already (see PublishingQueue).
        if (!picture.resumeUrl.empty())
            prepared->resumes[picture.sequence] = {std::move(picture.resumeUrl),
                                                   picture.resumeOffset, placed.state};
        if (!prepared->pictures.entries.insert(placed).second) {
            prepared->pictures.free(placed);
            prepared->twice.push_back(picture.sequence);
            continue;
        }
        if (picture.refused)
            prepared->refused.emplace_back(prepared->inOrder.size(), std::move(picture.error));
        if (picture.refusedForGood)
            prepared->refusedForGood.push_back(prepared->inOrder.size());
        prepared->inOrder.push_back(&placed);
        // The list's entries share the paths.
        prepared->paths.push_back(placed.path);
        prepared->pictures.turns.insert(placed);
    }
    // Let go of before the interface thread takes the pictures in.
    std::vector<PublishingQueue::Loaded>().swap(pictures);
    return prepared;
}

bool PendingPictures::Restore(Prepared& prepared) {
    for (const std::u16string& path : prepared.gone)
        display->tellFileGone(path);
    for (const std::int64_t sequence : prepared.twice)
        stored.Remove(sequence);
    // One insertion into the list for the whole queue.
    const std::vector<ListKey> keys = display->addListEntries(std::move(prepared.paths));
    std::vector<ListKey> taken(keys.size(), nullptr);
    std::vector<ListKey> unused;
    for (std::size_t index = 0; index < prepared.inOrder.size(); ++index)
        prepared.inOrder[index]->listKey = index < keys.size() ? keys[index] : nullptr;
    const bool allListed =
        std::none_of(keys.begin(), keys.end(), [](auto key) { return key == nullptr; }) &&
        keys.size() == prepared.inOrder.size();
    if (pending.entries.empty() && allListed) {
        // The usual start: nothing was queued before the file was read, and the queue is
        // taken over whole, with its order.
        pending.swap(prepared.pictures);
        finals = prepared.refusedForGood.size();
        videos = static_cast<std::size_t>(std::count_if(
            prepared.inOrder.begin(), prepared.inOrder.end(),
            [](const PendingEntry* entry) { return entry->video && !entry->refusedForGood; }));
        listKeys.reserve(keys.size());
        listKeys.insert(keys.begin(), keys.end());
        taken = keys;
    } else {
        for (std::size_t index = 0; index < prepared.inOrder.size(); ++index) {
            PendingEntry& picture = *prepared.inOrder[index];
            const ListKey key = picture.listKey;
            if (key == nullptr)
                continue;
            if (pending.entries.find(picture) != pending.entries.end()) {
                // Accepted again while the queue was being read: one row is enough.
                stored.Remove(picture.sequence);
                unused.push_back(key);
                continue;
            }
            // A copy in the queue's own room; the one read back goes with the rest.
            PendingEntry& joined = pending.make();
            joined = picture;
            Insert(joined);
            taken[index] = key;
        }
    }
    for (std::size_t index = 0; index < prepared.inOrder.size(); ++index) {
        const auto resume = prepared.resumes.find(prepared.inOrder[index]->sequence);
        if (taken[index] != nullptr && resume != prepared.resumes.end())
            resumes.insert(prepared.resumes.extract(resume));
    }
    std::vector<PendingEntry*>().swap(prepared.inOrder);
    for (const ListKey key : unused)
        display->removeListEntry(key);
    for (const auto& [index, error] : prepared.refused) {
        const bool forGood = std::binary_search(prepared.refusedForGood.begin(),
                                                prepared.refusedForGood.end(), index);
        if (taken[index] != nullptr)
            display->setListEntryState(taken[index], {forGood ? PictureState::Kind::RefusedForGood
                                                              : PictureState::Kind::Refused,
                                                      0,
                                                      {},
                                                      error});
    }
    return std::any_of(taken.begin(), taken.end(), [](auto key) { return key != nullptr; });
}

std::optional<PendingPictures::ListKey>
PendingPictures::Remove(const std::u16string& path, bool& sending, std::string* resumeUrl) {
    const auto found = pending.find(path);
    if (found == pending.entries.end())
        return std::nullopt;
    const ListKey key = found->listKey;
    if (resumeUrl != nullptr) {
        const auto resume = resumes.find(found->sequence);
        *resumeUrl = resume == resumes.end() ? std::string() : resume->second.url;
    }
    // Taken off by the user: remembered, so that no catch-up offers it again.
    stored.Settle(found->sequence);
    Erase(*found);
    sending = currentFile == path;
    return key;
}

bool PendingPictures::HasPending() {
    return !pending.entries.empty();
}

bool PendingPictures::HasReady() {
    return Ready();
}

bool PendingPictures::Ready() const {
    return !pending.turns.empty() && !pending.turns.begin()->heldBack &&
           !pending.turns.begin()->refusedForGood;
}

std::size_t PendingPictures::Count() {
    return pending.entries.size() - finals;
}

std::size_t PendingPictures::Videos() {
    return videos;
}

std::optional<PendingPictures::Published>
PendingPictures::Settle(const publishing::UploadSession::End& end, bool inPieces) {
    std::optional<Published> published;
    if (end.notSent)
        HoldBackCurrent(end.notSentReason);
    else if (end.settled)
        published = SettleCurrent();
    if (inPieces && !end.settled)
        SetResume(end.resume);
    const UploadOutcome outcome = end.verdict.outcome;
    const bool refused = outcome == UploadOutcome::Refused;
    // A rejected account is no fault of the picture's.
    const bool failed =
        outcome != UploadOutcome::Published && outcome != UploadOutcome::AccountRefused;
    FinishCurrent(failed, refused, end.errorText, refused && end.verdict.final);
    return published;
}

bool PendingPictures::TryAgain(const std::u16string& path) {
    const auto found = pending.find(path);
    if (found == pending.entries.end() || !found->refusedForGood)
        return false;
    Unrefuse(*found);
    return true;
}

void PendingPictures::Unrefuse(PendingEntry& entry) {
    Unindex(entry);
    entry.refusedForGood = false;
    entry.refused = false;
    Index(entry);
    stored.SetState(entry.sequence, queue::PictureState::Waiting, {}, false);
}

bool PendingPictures::HasKey(ListKey key) {
    return key != nullptr && listKeys.contains(key);
}

std::optional<PendingPictures::ListKey> PendingPictures::KeyOf(const std::u16string& path) {
    const auto found = pending.find(path);
    if (found == pending.entries.end())
        return std::nullopt;
    return found->listKey;
}

PendingPictures::ListKey PendingPictures::SendingKey() {
    const PendingEntry* found = FindCurrent();
    return found == nullptr ? nullptr : found->listKey;
}

std::optional<PendingPictures::Refusal> PendingPictures::TakeRefused() {
    return std::exchange(refusal, std::nullopt);
}

std::int64_t PendingPictures::TakeFailed() {
    return std::exchange(failedSequence, 0);
}

PendingPictures::PendingEntry* PendingPictures::FindCurrent() {
    // The picture handed out is looked up by its number, not its path: a path that does not
    // survive the round trip through UTF-8, or a picture renamed while it was sent, would
    // otherwise stay queued and be sent again.
    return currentSequence == 0 ? nullptr : pending.find(currentSequence);
}

std::optional<PendingPictures::Published> PendingPictures::SettleCurrent() {
    PendingEntry* found = FindCurrent();
    if (found == nullptr)
        return std::nullopt;
    // Written again while it was sent: what went out may be incomplete.
    if (std::exchange(found->rewritten, false))
        return std::nullopt;
    Published published{found->listKey, found->path.str(), found->state};
    stored.Publish(found->sequence);
    Erase(*found);
    return published;
}

std::u16string PendingPictures::PeekNext() {
    return Ready() ? pending.turns.begin()->path.str() : std::u16string();
}

std::optional<publishing::UploadSession::Picture> PendingPictures::TakeNext() {
    // Pictures that could not be read wait behind the others, so that they never hold the
    // queue up; those the service refused go after every other one.
    if (!Ready()) {
        currentFile.clear();
        currentSequence = 0;
        return std::nullopt;
    }
    const PendingEntry& next = *pending.turns.begin();
    currentSequence = next.sequence;
    currentFile = next.path.str();
    stored.SetState(currentSequence, queue::PictureState::Sending, {}, false);
    publishing::UploadSession::Picture picture{currentFile, currentSequence, {}};
    // An upload kept from an earlier try holds the file's bytes as they were when it was made:
    // a file written since starts again with a new one.
    const FileState now = StateOf(IdentityOf(currentFile));
    if (const auto resume = resumes.find(currentSequence); resume != resumes.end()) {
        if (resume->second.file == now) {
            picture.resume = resume->second;
        } else {
            resumes.erase(resume);
            stored.SetResume(currentSequence, {}, 0);
        }
    }
    picture.resume.file = now;
    return picture;
}

bool PendingPictures::IsSending(const std::u16string& path) const {
    return currentSequence != 0 && currentFile == path;
}

void PendingPictures::SetResume(const Resume& resume) {
    const PendingEntry* found = FindCurrent();
    if (found == nullptr)
        return;
    const auto known = resumes.find(found->sequence);
    // An upload holds the bytes the file had when the upload was made: once the file has been
    // written since, a piece that got through late never brings its address back.
    if (!resume.url.empty() && resume.file != found->state) {
        if (known != resumes.end()) {
            resumes.erase(known);
            stored.SetResume(found->sequence, {}, 0);
        }
        return;
    }
    if (resume.url.empty()) {
        if (known == resumes.end())
            return;
        resumes.erase(known);
    } else if (known != resumes.end() && known->second.url == resume.url &&
               known->second.offset == resume.offset) {
        return;
    } else {
        resumes[found->sequence] = resume;
    }
    stored.SetResume(found->sequence, resume.url, resume.url.empty() ? 0 : resume.offset);
}

void PendingPictures::HoldBackCurrent(const std::u16string& reason) {
    PendingEntry* found = FindCurrent();
    if (found == nullptr)
        return;
    // Kept, behind the others: CheckHeldBack looks at it once the upload has ended.
    Unindex(*found);
    found->heldBack = true;
    Index(*found);
    heldBackReasons[found->sequence] = reason;
    stored.SetState(found->sequence, queue::PictureState::Unreadable, reason, true);
    found->rewritten = false;
}

void PendingPictures::ReturnCurrent() {
    const PendingEntry* current = FindCurrent();
    if (current != nullptr && !current->heldBack)
        stored.SetState(currentSequence, queue::PictureState::Waiting, {}, false);
    currentFile.clear();
    currentSequence = 0;
}

void PendingPictures::FinishCurrent(bool failed, bool refused, const std::u16string& errorText,
                                    bool forGood) {
    // The picture under way when it failed waits for its next attempt; one that could not be
    // read is held back already.
    PendingEntry* current = FindCurrent();
    if (failed && current != nullptr && !current->heldBack) {
        if (refused) {
            Unindex(*current);
            current->refused = true;
            // Refused for good: it stays listed, and is not sent again until the user asks or
            // its file changes.
            current->refusedForGood = forGood;
            Index(*current);
            refusal = Refusal{current->listKey, errorText};
        }
        stored.SetState(currentSequence,
                        !refused  ? queue::PictureState::Retrying
                        : forGood ? queue::PictureState::RefusedForGood
                                  : queue::PictureState::Refused,
                        errorText, true);
        failedSequence = currentSequence;
    }
    currentFile.clear();
    currentSequence = 0;
}
