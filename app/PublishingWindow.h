#pragma once

#include "PublishingState.h"
#include "PublishingStateText.h"
#include "QueueDisplay.h"

#include <QString>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// What the publishing controller needs of the main window's status display: the queue's list
// (QueueDisplay) and the rest. The main window implements it; every call comes on the interface
// thread, so an implementation may take its time (decoding a thumbnail) or run a nested event
// loop.
class PublishingWindow : public publishing::QueueDisplay {
public:
    // How publishing stands: the entries that wait with the queue say why it waits.
    virtual void showPublishingState(const PublishingState&) {}
    // The last pictures published before the program started, oldest first, each with when:
    // listed among the published ones, before any published since. They are not the
    // controller's, which never names them again.
    virtual void showPublishedBefore(
        const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&) {}
    // The two status lines, each the whole line. They are plain text: the progress line holds a
    // file name, which must never be read as markup.
    virtual void setStatusText(const QString& text) = 0;
    virtual void setProgressText(const QString& text) = 0;
    // A line for the user about one picture (one that left the queue without being published,
    // one that cannot be read): it stays in the status area until the next progress replaces it.
    virtual void showNotice(const QString& text) = 0;
    // The queue's lines, shown as notices.
    void tellFileGone(const std::u16string& path) override { showNotice(FileGoneNotice(path)); }
    void tellFileNotRead(const std::u16string& path, const std::u16string& reason) override {
        showNotice(FileNotReadNotice(path, reason));
    }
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
