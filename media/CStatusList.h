#pragma once

#include "DrawScaledImage.h"

#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>
#include <string>

class QListView;
class QThreadPool;
class QWidget;

// The pictures and videos waiting to be published: an icon view with one entry per file, in
// the order they were added, each labelled with its file name (the text after the path's last
// "/") under its thumbnail. A photo shows its own picture, a video the video placeholder (as
// MediaKindOf tells them apart), and anything else a plain rectangle. Thumbnails are decoded once
// per entry, on a worker thread, and kept while the entry lives; an entry whose picture cannot be
// read shows a plain rectangle. Every call belongs on the interface thread.
class CStatusList final {
public:
    struct Entry;
    // An entry's key: a heap object of the list's own, made by AddItem and freed with its
    // entry. Keys are compared by pointer, so two entries for the same path have two keys.
    using Key = const Entry*;

    // Decodes a picture to fit a rectangle, as LoadScaledImage does; called on worker threads.
    using Decoder = std::function<ScaledImage(const std::u16string& path, const QRect& rect)>;

    CStatusList();
    explicit CStatusList(Decoder decoder);
    ~CStatusList();

    CStatusList(const CStatusList&) = delete;
    CStatusList& operator=(const CStatusList&) = delete;

    // Makes the list's control in rect of parent (it stays the list's own). False without a
    // parent or when the control exists already.
    bool CreateControl(const QRect& rect, QWidget* parent, int id);
    // Appends an entry for path and makes it the selected and focused one; null without a
    // control.
    Key AddItem(const std::u16string& path);
    // False, freeing nothing, for a key that is not in the list.
    bool RemoveByKey(Key key);
    // The focused entry's key, or null.
    Key FocusedKey() const;
    // False, leaving path unchanged, for a key that is not in the list.
    bool PathOfKey(Key key, std::u16string& path) const;
    bool RemoveAll();

    // The control, for layout; null before CreateControl.
    QListView* Control() const;
    // The id given to CreateControl.
    int ControlId() const { return controlId; }

    // The size of an entry's icon area; the thumbnail is fitted 1 pixel inside it.
    static QSize IconSize();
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
