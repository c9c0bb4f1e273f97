#pragma once

#include "PublishingQueue.h"
#include "PublishingTimer.h"
#include "QueueDisplay.h"
#include "SharedPath.h"
#include "UploadSession.h"

#include <boost/intrusive/set.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The publishing controller's queue of pictures waiting to be published, and the bookkeeping of
// their files: a picture follows its file when it is renamed, leaves the queue when its file is
// gone, waits behind the others (for a wait that doubles) when its file could not be read, and
// goes again when it is written again while it is sent or soon after it was published. Each
// change is written down in the stored queue, and shown in the window's status list.
//
// Lives on the interface thread alone: an upload is handed its picture when it starts, and its
// end is brought back here, so that no worker ever reaches into the queue.
class PendingPictures final {
public:
    // A picture written again this soon after it was published is published again: the first
    // upload may have caught it half-written.
    static constexpr std::chrono::milliseconds rewriteWindow{60'000};
    // The wait before pictures that could not be read are tried again; it doubles with each
    // wait in a row, up to five minutes, and starts again once none is held back.
    static constexpr std::chrono::milliseconds firstHeldBackDelay{2'000};
    static constexpr std::chrono::milliseconds longestHeldBackDelay{300'000};

    using ListKey = publishing::QueueDisplay::ListKey;
    using FileState = publishing::FileState;
    using Resume = publishing::Resume;
    // The file as it is, as far as a write since shows: nothing known when it cannot be looked
    // at.
    static FileState StateOf(const std::optional<queue::FileIdentity>& file);
    // A picture that has been published, for the screen.
    struct Published {
        ListKey listKey = nullptr;
        std::u16string path;
        FileState state;
    };

    // The display and the stored queue outlive this object. released is called when pictures held
    // back may be tried again.
    PendingPictures(publishing::QueueDisplay* display, PublishingQueue& stored,
                    const PublishingTimerFactory& timers, std::function<void()> released);

    PendingPictures(const PendingPictures&) = delete;
    PendingPictures& operator=(const PendingPictures&) = delete;

    bool Contains(const std::u16string& path);
    // Queues a picture the window has listed under key. True for the first picture of a new
    // batch in the stored queue: the caller arranges its flush.
    bool Add(const SharedPath& path, ListKey key, const queue::FileIdentity& file);
    // The pictures read back from the queue file, made ready to join the queue: built on the
    // queue's own thread by Prepare, so that the interface thread only has to take them in.
    struct Prepared;
    static std::unique_ptr<Prepared> Prepare(std::vector<PublishingQueue::Loaded> pictures);
    // Queues the pictures read back, listed in one step, taking them out of prepared; true
    // when any joined the queue.
    bool Restore(Prepared& prepared);
    // Takes a picture off the queue and gives its list entry, for the caller to remove; nothing
    // when it was not queued. sending says whether it was the one handed to the running request;
    // resumeUrl, when given, receives the address of its upload in pieces (empty for none).
    std::optional<ListKey> Remove(const std::u16string& path, bool& sending,
                                  std::string* resumeUrl = nullptr);
    // Moves queued pictures at or below old to the same place below moved.
    void Move(const std::u16string& old, const std::u16string& moved);
    // A file or a folder is gone: the pictures whose file is gone leave the queue.
    void OnPathGone(const std::u16string& path, bool uploadRunning);
    // Looks at the pictures held back: one whose file is gone is followed to where it went (the
    // same file in its folder under another name) or leaves the queue; the others wait.
    void CheckHeldBack(bool uploadRunning);
    // A picture closed after writing: true when it is queued (the one being sent goes again
    // unless nothing changed since it was queued).
    bool WrittenWhileQueued(const std::u16string& path,
                            const std::optional<queue::FileIdentity>& file, bool uploadRunning);
    // A picture that is not queued was written: true when it was published lately and has
    // changed since, so that it is to be queued again.
    bool WrittenSincePublished(const std::u16string& path,
                               const std::optional<queue::FileIdentity>& file,
                               std::chrono::steady_clock::time_point now);
    // The screen has taken a published picture off the list.
    void NotePublished(const Published& picture, std::chrono::steady_clock::time_point now);
    bool HasPending();
    // The pictures in the queue, the one being sent included, but not those refused for good.
    std::size_t Count();
    // How many of those are videos.
    std::size_t Videos();
    // Whether a queued picture has that list entry.
    bool HasKey(ListKey key);
    // The list entry of a queued picture.
    std::optional<ListKey> KeyOf(const std::u16string& path);
    // The list entry of the picture handed to the running request; null when none.
    ListKey SendingKey();
    // The picture the service refused last, once, with its list entry and the service's words.
    struct Refusal {
        ListKey listKey = nullptr;
        std::u16string error;
    };
    std::optional<Refusal> TakeRefused();
    // Whether a queued picture may be sent now (one not held back).
    bool HasReady();
    // The picture that goes next, not handed out yet; empty when none may go.
    std::u16string PeekNext();
    // Hands out the oldest picture that is not held back, with where its upload in pieces
    // stands for the file as it is now (an upload made for other bytes is forgotten); nothing
    // when none may go.
    std::optional<publishing::UploadSession::Picture> TakeNext();
    // Whether path is the picture handed out.
    bool IsSending(const std::u16string& path) const;
    // The picture whose upload failed last, once: its next attempt is written down once it is
    // known. Zero for none.
    std::int64_t TakeFailed();

    // The picture handed out has been sent: it leaves the queue, unless it was written again
    // meanwhile.
    std::optional<Published> SettleCurrent();
    // The picture handed out is sent in pieces: where its upload stands now. An empty url
    // forgets the upload (the service no longer has it).
    void SetResume(const Resume& resume);
    // The picture handed out could not be read: it is held back, for reason.
    void HoldBackCurrent(const std::u16string& reason);
    // The upload has ended; failed: by a fault of the picture under way (not of the account),
    // which then waits for its next attempt; refused: the service answered that it will not
    // take it, so it goes after every other picture from now on.
    // forGood: the service said that trying again cannot help: it no longer counts as waiting
    // and is not sent again until TryAgain or a write of its file.
    void FinishCurrent(bool failed, bool refused, const std::u16string& errorText,
                       bool forGood = false);
    // The upload of the picture handed out has ended as end says (inPieces: it was sent in
    // pieces): it leaves the queue, waits for its next attempt, is held back or refused. The
    // published picture, when it left.
    std::optional<Published> Settle(const publishing::UploadSession::End& end, bool inPieces);
    // The user asks for a picture refused for good to be tried again; false when it is not one.
    bool TryAgain(const std::u16string& path);
    // The upload was stopped through no fault of the picture's (the connection turned metered):
    // it waits for its turn again, to be sent from its start.
    void ReturnCurrent();

private:
    // One allocation per picture, which carries its place in both of the queue's orders: a queue
    // of a whole library is kept with no other node per picture.
    using Hook = boost::intrusive::set_member_hook<boost::intrusive::optimize_size<true>>;
    struct PendingEntry {
        Hook byPath;
        Hook byTurn;
        // Shared with its entry in the status list.
        SharedPath path;
        ListKey listKey = nullptr;
        // The order it came in; below zero for the pictures read back from the queue file.
        std::int64_t sequence = 0;
        // The file as it was queued, to find it again by where no event tells of a rename.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        // The file as it was queued: a close after writing that changed nothing since (the
        // copy that made it, its event read late) is no reason to send it again.
        FileState state;
        // Its last upload could not read it: it waits behind the others until the held-back
        // wait is over. heldBackReasons says why, for the user.
        bool heldBack = false;
        bool reasonShown = false;
        // Written again while it was being sent: it goes again.
        bool rewritten = false;
        // The service refused it: it is tried after every other picture.
        bool refused = false;
        // ... and said that trying again cannot help: it is not tried until the user asks.
        bool refusedForGood = false;
        // A video, by its name when it was queued: the counts say photos and videos apart.
        bool video = false;
    };
    // The pictures by path, and by their turn: the ones that may be sent now in the order they
    // came in, then those the service refused, then those held back.
    struct PathOrder {
        bool operator()(const PendingEntry& left, const PendingEntry& right) const {
            return left.path.compare(right.path) < 0;
        }
        bool operator()(std::u16string_view left, const PendingEntry& right) const {
            return right.path.compare(left) > 0;
        }
        bool operator()(const PendingEntry& left, std::u16string_view right) const {
            return left.path.compare(right) < 0;
        }
    };
    struct Turn {
        int group = 0;
        std::int64_t sequence = 0;
        auto operator<=>(const Turn&) const = default;
    };
    static Turn TurnOf(const PendingEntry& entry) {
        return {entry.refusedForGood ? 3
                : entry.heldBack     ? 2
                : entry.refused      ? 1
                                     : 0,
                entry.sequence};
    }
    struct TurnOrder {
        bool operator()(const PendingEntry& left, const PendingEntry& right) const {
            return TurnOf(left) < TurnOf(right);
        }
        bool operator()(const Turn& left, const PendingEntry& right) const {
            return left < TurnOf(right);
        }
        bool operator()(const PendingEntry& left, const Turn& right) const {
            return TurnOf(left) < right;
        }
    };
    using Entries = boost::intrusive::set<
        PendingEntry, boost::intrusive::member_hook<PendingEntry, Hook, &PendingEntry::byPath>,
        boost::intrusive::compare<PathOrder>>;
    using Turns = boost::intrusive::set<
        PendingEntry, boost::intrusive::member_hook<PendingEntry, Hook, &PendingEntry::byTurn>,
        boost::intrusive::compare<TurnOrder>>;
    // The pictures in entries, and those of them that are indexed in turns. Their room is taken
    // in blocks of many, so that a queue of a whole library costs no allocation per picture;
    // it is given back once no picture is left.
    struct Queue {
        Entries entries;
        Turns turns;
        Queue() = default;
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;
        ~Queue();
        // A blank picture, in neither order yet.
        PendingEntry& make();
        // Frees a picture taken out of both orders.
        void free(PendingEntry& entry);
        // The picture with that sequence, whatever its turn; null when none is indexed.
        PendingEntry* find(std::int64_t sequence);
        Entries::iterator find(std::u16string_view path);
        bool contains(std::u16string_view path) { return find(path) != entries.end(); }
        void swap(Queue& other);

    private:
        static constexpr std::size_t blockEntries = 1024;
        std::vector<std::unique_ptr<PendingEntry[]>> blocks;
        std::vector<PendingEntry*> unused;
        std::size_t made = 0;
    };

    // The one way into and out of pending, which keeps the indexes
    // below in step with it. An entry's sequence, heldBack, refused and listKey change only
    // between Unindex and Index.
    // False, changing nothing, when the path is queued already.
    bool Insert(PendingEntry& entry);
    void Erase(PendingEntry& entry);
    void Index(PendingEntry& entry);
    void Unindex(PendingEntry& entry);
    // The queued paths at or below place: a range of pending, whose keys sort so.
    std::vector<std::u16string> AtOrBelow(const std::u16string& place) const;
    void OnHeldBackTimer();
    // Takes a picture whose file is gone off the queue, with a line for the user.
    void DropGone(const std::u16string& path, bool uploadRunning);
    // The picture handed out; null when none is.
    PendingEntry* FindCurrent();
    // Whether the first turn may go now.
    bool Ready() const;
    // A picture refused for good goes again in its turn.
    void Unrefuse(PendingEntry& entry);

    publishing::QueueDisplay* display;
    PublishingQueue& stored;
    std::function<void()> released;

    // The queue, its counter, and the file handed out.
    Queue pending;
    // Kept beside pending, so that nothing done for one picture walks the whole queue: every
    // list entry (in a table with no node per entry), and why the few held back wait, by
    // sequence.
    boost::unordered_flat_set<ListKey> listKeys;
    std::map<std::int64_t, std::u16string> heldBackReasons;
    // Where the uploads in pieces of large files stand, by sequence: few pictures have one, so
    // the others carry nothing for it.
    std::map<std::int64_t, Resume> resumes;
    std::int64_t pendingCounter = 0;
    // How many of the pictures were refused for good, and how many of the others are videos.
    std::size_t finals = 0;
    std::size_t videos = 0;
    std::u16string currentFile;
    // The sequence of the picture currentFile names; it follows the picture when it is renamed.
    std::int64_t currentSequence = 0;
    // The picture whose upload failed last; its next attempt is written down once it is known.
    std::int64_t failedSequence = 0;
    // The picture the service refused last, for the screen.
    std::optional<Refusal> refusal;

    std::unique_ptr<PublishingTimer> heldBackTimer;
    std::chrono::milliseconds heldBackDelay = firstHeldBackDelay;
    // Pictures published lately, by when.
    struct PublishedLately {
        std::chrono::steady_clock::time_point when;
        FileState state;
    };
    std::map<std::u16string, PublishedLately> recentlyPublished;
};

struct PendingPictures::Prepared {
    // The pictures by path and by turn, with no list entries yet, and each in the order it came
    // in.
    Queue pictures;
    std::vector<PendingEntry*> inOrder;
    std::vector<SharedPath> paths;
    // The refused ones, by their place in inOrder, with the service's words.
    std::vector<std::pair<std::size_t, std::u16string>> refused;
    // Those of them refused for good, by their place in inOrder, in order.
    std::vector<std::size_t> refusedForGood;
    // The rows of a path stored twice, and the pictures whose file is gone.
    std::vector<std::int64_t> twice;
    std::vector<std::u16string> gone;
    // Uploads in pieces made before the stop, by sequence.
    std::map<std::int64_t, Resume> resumes;
    // When the first to go (the oldest the service has not refused, else the oldest refused)
    // was to be tried again when the program stopped; 0 for at once.
    std::int64_t firstNextAttemptMs = 0;
};
