#pragma once

#include "TreeWatcher.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

// Delivers the changes of a folder tree on the interface thread: a socket notifier on the
// tree watcher's inotify descriptor, a zero-length timer that watches the tree's folders a
// slice at a time, and a timer for moves waiting for their partner. Each change is sent to
// the receiver as MSG_FILE_CHANGE, synchronously, with a const FileChange* valid during the
// call; the receiver may stop or restart the notifier from its handler.
class FileChangeNotifier final : public QObject {
public:
    using WatchLimitHandler = std::function<void(std::size_t unwatchedFolders)>;

    explicit FileChangeNotifier(QObject* receiver, TreeWatcherOptions options = {});
    ~FileChangeNotifier() override;

    FileChangeNotifier(const FileChangeNotifier&) = delete;
    FileChangeNotifier& operator=(const FileChangeNotifier&) = delete;

    // False when the tree cannot be watched; startError then gives the errno of the step that
    // failed (see TreeWatcher::start).
    bool start(const std::string& root);
    int startError() const { return startFailure; }
    void stop();
    bool isRunning() const { return tree != nullptr; }
    // True while folders of the tree are still waiting to be watched.
    bool isSettingUp() const { return tree != nullptr && tree->scanPending(); }
    // True while the kernel holds events that have not been read yet: until they are, nothing
    // can be said of what happened in the tree up to now.
    bool hasUnreadEvents() const;

    // Called once a scan of the tree has ended with folders left unwatched.
    void setWatchLimitHandler(WatchLimitHandler handler) { onWatchLimit = std::move(handler); }
    // Called each time the folders waiting to be watched are all done: after a start, and after
    // the watches are made again following a queue overflow. It may stop or restart the
    // notifier.
    // From the next start: whether files changed while events were lost are reported.
    void setReportAfterOverflow(bool report) { options.reportAfterOverflow = report; }
    void setScanDoneHandler(std::function<void()> handler) { onScanDone = std::move(handler); }

private:
    void OnReadable();
    void OnSlice();
    void OnMoveDeadline();
    void deliver(const std::vector<FileChange>& changes);
    void scheduleFollowUps();

    QPointer<QObject> receiver;
    TreeWatcherOptions options;
    std::unique_ptr<TreeWatcher> tree;
    std::unique_ptr<QSocketNotifier> readable;
    QTimer sliceTimer;
    QTimer moveTimer;
    WatchLimitHandler onWatchLimit;
    std::function<void()> onScanDone;
    // Whether the end of the current scan has been told.
    bool scanDoneTold = false;
    int startFailure = 0;
    // Counts starts and stops, so that a delivery loop notices a handler that stopped or
    // restarted the notifier under it.
    unsigned session = 0;
};
