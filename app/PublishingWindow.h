#pragma once

#include "PublishingState.h"
#include "SharedPath.h"

#include <QString>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// What the publishing controller needs of the main window's status display. The main window
// implements it; every call comes on the interface thread, and never while the controller holds
// its own lock, so an implementation may take its time (decoding a thumbnail) or run a nested
// event loop.
class PublishingWindow {
public:
    // The status list's key for one entry: opaque to the controller; null when the list refused
    // the entry.
    using ListKey = const void*;

    virtual ~PublishingWindow() = default;

    // Adds a status-list entry for a picture waiting to be published; the entry may keep the
    // path's text, shared with the controller's queue.
    virtual ListKey addListEntry(const SharedPath& path) = 0;
    // Adds an entry for each path, in one step where the list can: the whole queue read back
    // at start. The keys in the same order. The entries may keep the paths' texts, shared with
    // the controller's queue.
    virtual std::vector<ListKey> addListEntries(std::vector<SharedPath> paths) {
        std::vector<ListKey> keys;
        keys.reserve(paths.size());
        for (const SharedPath& path : paths)
            keys.push_back(addListEntry(path));
        return keys;
    }
    virtual void removeListEntry(ListKey key) = 0;
    // How publishing stands: the entries that wait with the queue say why it waits.
    virtual void showPublishingState(const PublishingState&) {}
    // What one entry says of its picture, when it is not simply the queue's reason (it is being
    // sent, the service refused it); PictureState::Kind::Queued gives it back to the queue.
    virtual void setListEntryState(ListKey, const PictureState&) {}
    // The picture has been published: its entry stays for a while among the last ones published,
    // marked so, and is no longer the controller's.
    virtual void markPublished(ListKey key, std::chrono::system_clock::time_point) {
        removeListEntry(key);
    }
    // The last pictures published before the program started, oldest first, each with when:
    // listed among the published ones, before any published since. They are not the
    // controller's, which never names them again.
    virtual void showPublishedBefore(
        const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&) {}
    // The picture's file is gone: its entry says so, then leaves the list. The controller forgets
    // the key.
    virtual void markGone(ListKey key) { removeListEntry(key); }
    // The two status lines, each the whole line. They are plain text: the progress line holds a
    // file name, which must never be read as markup.
    virtual void setStatusText(const QString& text) = 0;
    virtual void setProgressText(const QString& text) = 0;
    // A line for the user about one picture (one that left the queue without being published,
    // one that cannot be read): it stays in the status area until the next progress replaces it.
    virtual void showNotice(const QString& text) = 0;
    // Hands a new picture to the ask-to-publish window; its answer comes back to the controller
    // as MSG_ASK_ANSWER.
    virtual void askToPublish(const std::u16string& path) = 0;
    // A problem the user should hear of even with the window hidden (the watch limit reached);
    // the controller shows it in a message box as well.
    virtual void notifyProblem(const QString&) {}
    // The service's certificate is not the one the user trusted: told even with the window
    // hidden, before the controller asks whether to trust the new one.
    virtual void notifyCertificateChanged(const QString&) {}
    // True while the main window is the active window.
    virtual bool isActive() const = 0;
    // The parent for the controller's message boxes.
    virtual QWidget* messageBoxParent() = 0;
};
