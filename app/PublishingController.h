#pragma once

#include "AccountRejectionPrompt.h"
#include "CConnectionClient.h"
#include "CUploadListener.h"
#include "CUploadRequest.h"
#include "MessageRelay.h"
#include "PublishingQueue.h"
#include "PublishingTimer.h"
#include "PublishingWindow.h"
#include "RegistrationOptions.h"
#include "RequestOptions.h"
#include "SettingsStore.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ConnectionService;

// What the controller takes from its surroundings. The defaults are the real ones; tests put in
// a scripted connection service, their own timers and short transport time-outs.
struct PublishingOptions {
    ConnectionService* connections = nullptr; // null: the machine's own service
    // The base of every upload's options; the controller fills in the hive (the settings
    // store's) and the handler for a rejected account.
    RequestOptions request;
    // For the welcome page that comes after the service rejected the account.
    RegistrationOptions registration;
    PublishingTimerFactory timers; // null: single-shot QTimers
    // The clock that says how long ago a picture was published; null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Where the queue is kept across restarts (QueueStore::defaultPath() for the program);
    // empty: in memory only.
    std::filesystem::path queueFile;
};

// The publishing controller: the queue of pictures waiting to be published, oldest first (kept
// on disk, when it has a queue file, and read back when it starts), one
// upload request per picture, the data connection brought up while pictures wait and released
// when none do, the pause after an error shown to the user, the wait before trying a failed
// upload again, and the two status lines.
//
// Lives on the interface thread, beside the main window, which feeds it: the pickers call
// Enqueue, "Don't send these photos" calls Dequeue, and the watcher, the ask-to-publish window
// and the connection client send it their messages (MSG_NEW_PICTURE, MSG_ASK_ANSWER,
// MSG_CONNECTION) directly, as their target. The upload worker calls the CUploadListener
// operations; whatever they change on the screen is posted through a relay and shown on the
// interface thread.
class PublishingController final : public QObject, public CUploadListener {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds pauseAfterError{300'000};
    static constexpr std::chrono::milliseconds firstRetryDelay{2'000};
    static constexpr std::chrono::milliseconds longestRetryDelay{300'000};
    // A picture written again this soon after it was published is published again: the first
    // upload may have caught it half-written.
    static constexpr std::chrono::milliseconds rewriteWindow{60'000};

    // The settings store and the window outlive the controller.
    PublishingController(SettingsStore* settings, PublishingWindow* window,
                         PublishingOptions options = {}, QObject* parent = nullptr);
    // Cancels a running upload and waits for its worker first, so that no listener call can
    // reach a controller that is being destroyed.
    ~PublishingController() override;

    PublishingController(const PublishingController&) = delete;
    PublishingController& operator=(const PublishingController&) = delete;

    // The publishing mode in force; the window sets it at creation and after the settings
    // dialog. Manual until then.
    void SetMode(OperatingMode newMode) { mode = newMode; }
    OperatingMode GetMode() const { return mode; }

    // False when the picture is queued already or the status list refused it.
    bool Enqueue(const std::u16string& path);
    // Takes a picture off the queue; the one being sent is skipped by its request.
    void Dequeue(const std::u16string& path);
    void StartUpload();
    void ContinuePublishing();
    void SetOnline(bool online);

    // Empties the error text of the last upload that has not been shown yet and gives it: the
    // window shows it when it becomes active.
    std::u16string TakePendingMessage();
    // The registration check has run again (after the service rejected the account, or when
    // the window ran it): true when an account is registered.
    void OnRegistrationChecked(bool signedIn);

    // The messages, as their handlers.
    void OnConnectionNotify(std::uint32_t type, std::intptr_t value);
    void OnUploadDone(std::int32_t status);
    // path: a NUL-terminated UTF-16 path, valid during the call; null for none.
    void OnNewPicture(const char16_t* path);
    void OnAskAnswer(bool yes, const char16_t* path);
    // From the watcher: a file or a folder renamed (every queued path at or below old follows
    // it); a file or a folder gone; a picture closed after writing.
    void OnPathMoved(const std::u16string& old, const std::u16string& moved);
    void OnPathGone(const std::u16string& path);
    void OnPictureWritten(const std::u16string& path);
    // From the watcher: a problem with watching, shown to the user at once.
    void OnWatcherProblem(const std::u16string& text);
    // Timer 1: the pause after an error shown to the user is over.
    void OnTimer();

    // CUploadListener, on the upload worker.
    void OnUploadFinished(std::int32_t status, const std::u16string& errorText) override;
    void OnUploadProgress(const std::string& fileName, std::int32_t percent) override;
    void NextFile(const std::string& currentPath, std::string& nextPath) override;
    void OnFileNotSent(const std::string& path, const std::u16string& reason) override;

protected:
    bool event(QEvent* event) override;

private:
    // What a file looked like: a write since shows in its size or modification time.
    struct FileState {
        std::int64_t size = -1;
        std::int64_t modifiedNs = -1;
        bool operator==(const FileState&) const = default;
    };
    struct PendingEntry {
        PublishingWindow::ListKey listKey = nullptr;
        // The order it came in; below zero for the pictures read back from the queue file.
        std::int64_t sequence = 0;
        // The file as it was queued, to find it again by where no event tells of a rename.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        // The file as it was queued: a close after writing that changed nothing since (the
        // copy that made it, its event read late) is no reason to send it again.
        FileState state;
        // Its last upload could not read it: it waits behind the others until the held-back
        // wait is over. reason says why, for the user.
        bool heldBack = false;
        std::u16string reason;
        bool reasonShown = false;
        // Written again while it was being sent: it goes again.
        bool rewritten = false;
    };

    void ConnectionStep();
    // Releases the data connection and shows "Idle": nothing is sent until something new
    // (a picture, a sign-in, the end of the pause) sets publishing going again.
    void StopPublishing();
    void OnRetryTimer();
    void SetStatusWord(unsigned word);
    // Shows on the interface thread what the worker changed.
    void OnDisplayChanged();
    // On the worker, with pendingLock held: asks for OnDisplayChanged unless it is asked for.
    bool DisplayChangeNeeded();
    bool HasPending();
    // Whether a queued picture may be sent now (one not held back).
    bool HasReady();
    void OnHeldBackTimer();
    // Looks at the pictures held back: one whose file is gone is followed to where it went
    // (the same file in its folder under another name) or leaves the queue.
    void CheckHeldBack();
    // Moves queued pictures at or below old to the same place below moved.
    void MovePending(const std::u16string& old, const std::u16string& moved);
    // Takes a picture whose file is gone off the queue, with a line for the user.
    void DropGone(const std::u16string& path);
    std::chrono::steady_clock::time_point Now() const;
    // The queue file has been read (or could not be): its pictures join the queue first.
    void OnQueueLoaded(const PublishingQueue::LoadResult& result);

    SettingsStore* settings;
    PublishingWindow* window;
    PublishingOptions options;
    OperatingMode mode = Manual;

    std::mutex pendingLock;
    // Guarded by pendingLock: the queue, its counter, the file handed to the running request,
    // the error text not shown yet, and what the worker has for the screen.
    std::map<std::u16string, PendingEntry> pending;
    std::int64_t pendingCounter = 0;
    std::u16string currentFile;
    // The sequence of the picture currentFile names; it follows the picture when it is renamed.
    std::int64_t currentSequence = 0;
    // The picture whose upload failed last; its next attempt is written down once it is known.
    std::int64_t failedSequence = 0;
    std::u16string pendingMessage;
    QString progressText;
    struct Published {
        PublishingWindow::ListKey listKey;
        std::u16string path;
        FileState state;
    };
    std::vector<Published> publishedEntries;
    bool displayChangePosted = false;
    // The last progress the worker showed, so that a piece that changes nothing posts nothing.
    std::string progressName;
    std::int32_t progressPercent = -1;
    // The service rejected the account: the request is held until the registration check ran.
    bool accountRejected = false;

    CConnectionClient connection;
    std::unique_ptr<PublishingTimer> timer1;
    // The wait before a failed upload's picture is tried again; it doubles with each failure in
    // a row, up to five minutes, and starts again from two seconds after a success or on a new
    // connection.
    std::unique_ptr<PublishingTimer> retryTimer;
    std::chrono::milliseconds retryDelay = firstRetryDelay;
    // The wait before pictures that could not be read are tried again; it doubles like the
    // retry wait, and starts again once none is held back.
    std::unique_ptr<PublishingTimer> heldBackTimer;
    std::chrono::milliseconds heldBackDelay = firstRetryDelay;
    // Interface thread: pictures published lately, by when.
    struct PublishedLately {
        std::chrono::steady_clock::time_point when;
        FileState state;
    };
    std::map<std::u16string, PublishedLately> recentlyPublished;
    // The credentials of the last readable settings, for a reload that finds them busy.
    struct Credentials {
        std::u16string appPath, account, password, terminalId;
    };
    std::optional<Credentials> knownCredentials;
    bool lastUploadFailed = false;
    // currentUpload has been started and its end not handled yet.
    bool uploadRunning = false;
    MessageRelay relay{this};
    AccountRejectionPrompt prompt;
    // Goes after the upload (whose worker writes to it) and before the QObject (which its
    // thread posts the pictures read back to).
    std::unique_ptr<PublishingQueue> stored;
    // Declared last, so that it goes first: its worker may still call the listener and post to
    // the relay.
    std::unique_ptr<CUploadRequest> currentUpload;
};
