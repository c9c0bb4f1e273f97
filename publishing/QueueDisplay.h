#pragma once

#include "PublishingState.h"
#include "SharedPath.h"

#include <chrono>
#include <string>
#include <vector>

namespace publishing {

// What the queue needs of the list that shows it: an entry for each picture waiting, what each
// entry says, and a line for the user about a picture that left the queue or cannot be read.
// Every call comes on the queue's own thread (the program's interface thread), so an
// implementation may take its time (decoding a thumbnail) or run a nested event loop.
class QueueDisplay {
public:
    // The list's key for one entry: opaque to the queue; null when the list refused the entry.
    using ListKey = const void*;

    virtual ~QueueDisplay() = default;

    // Adds an entry for a picture waiting to be published; the entry may keep the path's text,
    // shared with the queue.
    virtual ListKey addListEntry(const SharedPath& path) = 0;
    // Adds an entry for each path, in one step where the list can: the whole queue read back
    // at start. The keys in the same order. The entries may keep the paths' texts, shared with
    // the queue.
    virtual std::vector<ListKey> addListEntries(std::vector<SharedPath> paths) {
        std::vector<ListKey> keys;
        keys.reserve(paths.size());
        for (const SharedPath& path : paths)
            keys.push_back(addListEntry(path));
        return keys;
    }
    virtual void removeListEntry(ListKey key) = 0;
    // What one entry says of its picture, when it is not simply the queue's reason (it is being
    // sent, the service refused it); PictureState::Kind::Queued gives it back to the queue.
    virtual void setListEntryState(ListKey, const PictureState&) {}
    // The picture has been published: its entry stays for a while among the last ones published,
    // marked so, and is no longer the queue's.
    virtual void markPublished(ListKey key, std::chrono::system_clock::time_point) {
        removeListEntry(key);
    }
    // The picture's file is gone: its entry says so, then leaves the list. The queue forgets the
    // key.
    virtual void markGone(ListKey key) { removeListEntry(key); }
    // The picture at path left the queue unpublished: its file is gone.
    virtual void tellFileGone(const std::u16string& path) = 0;
    // The picture at path could not be read, for reason: it waits behind the others.
    virtual void tellFileNotRead(const std::u16string& path, const std::u16string& reason) = 0;
};

} // namespace publishing
