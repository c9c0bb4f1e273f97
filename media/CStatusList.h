#pragma once

#include "DrawScaledImage.h"
#include "SharedPath.h"

#include <QPointer>
#include <QRect>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QListView;
class QThreadPool;
class QWidget;

// The pictures and videos waiting to be published: an icon view with one entry per file, in
// the order they were added, each labelled with its file name (the text after the path's last
// "/") under its thumbnail. A photo shows its own picture, a video the video placeholder (as
// MediaKindOf tells them apart), and anything else a plain rectangle. A photo's thumbnail is
// decoded on a worker thread when the view first asks for it (the entries on screen, and a few
// around them), and kept in a cache of the entries shown last, so that a queue of a whole
// library costs no more than a few screens of thumbnails; decoding asked for entries that
// scrolled away is dropped. An entry whose picture cannot be read shows a plain rectangle. Under
// its name each entry says what becomes of its picture: the line of its own when it has one, else
// the line shared by every waiting entry (why the queue waits). The last pictures published stay at
// the end, after the waiting ones, marked so. Every call belongs on the interface thread.
class CStatusList final {
public:
    struct Entry;
    // An entry's key: a heap object of the list's own, made by AddItem and freed with its
    // entry. Keys are compared by pointer, so two entries for the same path have two keys.
    using Key = const Entry*;

    // Decodes a picture to fit a rectangle, as LoadScaledImage does; called on worker threads.
    using Decoder = std::function<ScaledImage(const std::u16string& path, const QRect& rect)>;

    // How many decoded thumbnails are kept at most, unless the control shows more at once.
    static constexpr std::size_t thumbnailsKept = 400;

    CStatusList();
    explicit CStatusList(Decoder decoder, std::size_t thumbnailBound = thumbnailsKept);
    ~CStatusList();

    CStatusList(const CStatusList&) = delete;
    CStatusList& operator=(const CStatusList&) = delete;

    // Makes the list's control in rect of parent (it stays the list's own). False without a
    // parent or when the control exists already.
    bool CreateControl(const QRect& rect, QWidget* parent, int id);
    // How many published entries stay at the end of the list; the oldest goes first.
    static constexpr int publishedKept = 20;

    // Appends an entry for path after the other waiting ones (before the published ones),
    // leaving the user's selection as it was; null without a control.
    Key AddItem(const std::u16string& path);
    // Appends an entry for each path in one step, as AddItem does; the keys in the same order.
    // Empty without a control. The entries share the paths' texts with their other holders.
    std::vector<Key> AddItems(std::vector<SharedPath> paths);
    std::vector<Key> AddItems(const std::vector<std::u16string>& paths);
    // The line under every waiting entry without one of its own, and the longer text shown when
    // such an entry is selected (its tool tip).
    void SetQueueState(const QString& line, const QString& detail);
    // The entry's own line and longer text; an empty line gives it back the queue's. False for a
    // key that is not in the list, or a published entry.
    bool SetItemState(Key key, const QString& line, const QString& detail);
    // Moves a waiting entry after every other waiting one.
    bool MoveToEndOfQueue(Key key);
    // The entry's picture has been published: it moves to the end of the list with line under
    // its name and is no longer waiting; beyond publishedKept, the oldest published entry leaves.
    bool MarkPublished(Key key, const QString& line);
    bool IsPublished(Key key) const;
    // Lists pictures published before, oldest first, each with its line, as published entries
    // older than every one listed: those published since stay the newest, and beyond
    // publishedKept the oldest go. The keys of those kept, null for those that went at once;
    // empty without a control.
    std::vector<Key> AddPublishedBefore(std::vector<SharedPath> paths,
                                        const std::vector<QString>& lines);
    // The entry's file is gone: it says so with line until RemoveGone takes it off.
    bool MarkGone(Key key, const QString& line);
    void RemoveGone();
    // What the entry shows under its name, and its longer text; empty for a key not listed.
    QString StateLineOfKey(Key key) const;
    QString DetailOfKey(Key key) const;
    // The keys in the order the list shows them.
    std::vector<Key> Keys() const;
    // False, freeing nothing, for a key that is not in the list.
    bool RemoveByKey(Key key);
    // The focused entry's key, or null.
    Key FocusedKey() const;
    // False, leaving path unchanged, for a key that is not in the list.
    bool PathOfKey(Key key, std::u16string& path) const;
    bool RemoveAll();

    // The decoded thumbnails kept now, and how many may be kept with the control's size as it is.
    std::size_t ThumbnailCount() const;
    std::size_t ThumbnailBound() const;

    // The control, for layout; null before CreateControl.
    QListView* Control() const;
    // The id given to CreateControl.
    int ControlId() const { return controlId; }

    // Lays the list out for a desktop screen: larger thumbnails, drawn for the screen's device
    // pixel ratio so that they are sharp on a HiDPI screen, and room for whole names (a name is
    // cut in the middle only when it does not fit). For entries added from then on.
    void UseDesktopLayout(qreal devicePixelRatio);

    // The size of an entry's icon area on a phone's screen; the thumbnail is fitted 1 pixel
    // inside it.
    static QSize IconSize();
    // The same on a desktop's.
    static QSize DesktopIconSize();
    // True when the file shows its own picture, false when it shows the video placeholder.
    static bool ShowsOwnPicture(const std::u16string& path);

private:
    class Model;

    Decoder decoder;
    std::unique_ptr<QThreadPool> decoding;
    std::unique_ptr<Model> model;
    QPointer<QListView> control;
    int controlId = 0;
};
