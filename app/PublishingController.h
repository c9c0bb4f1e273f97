#pragma once

#include "AccountRejectionPrompt.h"
#include "CConnectionClient.h"
#include "CPictureWatcher.h"
#include "CertificateDetails.h"
#include "MessageRelay.h"
#include "PendingPictures.h"
#include "PublishingQueue.h"
#include "PublishingState.h"
#include "PublishingTimer.h"
#include "PublishingWindow.h"
#include "RegistrationOptions.h"
#include "RequestOptions.h"
#include "ResumableSend.h"
#include "SendPolicy.h"
#include "SettingsStore.h"
#include "UploadMaker.h"
#include "UploadOutcome.h"
#include "UploadSession.h"

#include <QObject>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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
    // The clock the waits are measured by; null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The time of day, for when the next try is and when a picture was published; null: the
    // system clock.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // Where the queue is kept across restarts (QueueStore::defaultPath() for the program);
    // empty: in memory only.
    std::filesystem::path queueFile;
    // The folder the watcher watches (UTF-8): at the start, a queued picture whose file is not
    // where it was is looked for in it. Empty: in the picture's own folder only.
    std::string watchedTree;
};

// The publishing controller: the Qt side of publishing. When a picture may go out is decided by
// the send policy (publishing/SendPolicy.h) from one event at a time; the controller feeds it
// the events (pictures queued, the connection's news, the uploads' ends, the user's choices, its
// one timer) and carries out what it decides: asking for and releasing the data connection,
// starting and stopping uploads, arming the timer, asking about a certificate. The queue itself
// is kept in PendingPictures (and on disk when there is a queue file).
//
// Lives on the interface thread, beside the main window, which feeds it: the pickers call
// Enqueue, "Don't send these photos" calls Dequeue, and the watcher, the ask-to-publish window
// and the connection client send it their messages (MSG_NEW_PICTURE, MSG_ASK_ANSWER,
// MSG_CONNECTION) directly, as their target. Each upload is a session (publishing/UploadSession.h)
// handed its picture when it starts; its worker posts through a relay what it shows and its end,
// and the picture is settled here, on the interface thread, so that no worker reaches into the
// queue.
//
// A file of CResumableUpload::threshold bytes or more goes through the service's resumable
// uploads when the service offers them (asked once per connection): in pieces, each kept by
// the service, so that a cut costs the piece under way rather than the whole file. Where the
// service keeps it is written in the picture's row, so that a restart goes on from there too.
class PublishingController final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds pauseAfterError = publishing::errorPause;
    static constexpr std::chrono::milliseconds firstRetryDelay = Backoff::first;
    static constexpr std::chrono::milliseconds longestRetryDelay = Backoff::longest;
    // A picture written again this soon after it was published is published again: the first
    // upload may have caught it half-written.
    static constexpr std::chrono::milliseconds rewriteWindow = PendingPictures::rewriteWindow;

    // The settings store and the window outlive the controller.
    PublishingController(SettingsStore* settings, PublishingWindow* window,
                         PublishingOptions options = {}, QObject* parent = nullptr);
    // Cancels a running upload and waits for its worker first, so that no handler can reach a
    // controller that is being destroyed.
    ~PublishingController() override;

    PublishingController(const PublishingController&) = delete;
    PublishingController& operator=(const PublishingController&) = delete;

    // The publishing mode in force; the window sets it at creation and after the settings
    // dialog. Manual until then.
    void SetMode(OperatingMode newMode) { mode = newMode; }
    OperatingMode GetMode() const { return mode; }

    // The queue as kept on disk: the watcher keeps how far its watching reaches there, and
    // scans for pictures it could not see through it.
    PublishingQueue& StoredQueue() { return *stored; }

    // Whether pictures go out while the connection is metered; the window sets it at creation
    // and after the settings dialog. Yes until then. No stops an upload under way over a
    // metered connection; yes lets the pictures held back by it go on.
    void SetPublishOverMetered(bool allowed);
    bool GetPublishOverMetered() const { return publishOverMetered; }

    // Whether the user paused publishing (from the tray icon's menu; the window sets it at
    // creation). Pictures are still noticed, asked about and queued: only sending waits. A pause
    // stops an upload under way, which goes again from its start once publishing resumes.
    // Resuming also ends the pause after an error.
    void SetPaused(bool paused);
    bool IsPaused() const { return policy.paused; }

    // What keeps the waiting pictures from going out, when it is not a connection still
    // coming up or an error's wait.
    enum class Waiting {
        Nothing,
        ForUnmeteredConnection, // the connection is metered and the user said not to use it
        ForResume,              // the user paused publishing
    };
    Waiting GetWaiting() const;

    // False when the picture is queued already or the status list refused it.
    bool Enqueue(const std::u16string& path);
    // Takes a picture off the queue; the one being sent is skipped by its request.
    void Dequeue(const std::u16string& path);
    void SetOnline(bool online);

    // How publishing stands: what it is doing, why the queue waits, how many wait, when the
    // next try is. Kept up to date after every change; the window only shows it.
    const PublishingState& State() const { return state; }
    // Whether the user may sign in from the menus: no account is stored, or the service
    // refused it.
    bool SignInWanted() const { return !policy.signedIn; }
    // Whether the user declined the service's certificate in this run: "Review the service's
    // certificate" asks again.
    bool CertificateDeclined() const { return policy.trustDeclined; }

    // Empties the error text of the last upload that has not been shown yet and gives it: the
    // window shows it when it becomes active.
    std::u16string TakePendingMessage();
    // The registration check has run again (after the service rejected the account, from the
    // welcome page at the start, or from the menus): true when an account is registered.
    void OnRegistrationChecked(bool signedIn);
    // The user asks to see the service's certificate again, after declining it.
    void ReviewCertificate();
    // The user asks for a picture the service refused for good to be tried again ("Try
    // again"); false when it is not one.
    bool TryAgain(const std::u16string& path);

    // The messages, as their handlers.
    void OnConnectionNotify(std::uint32_t type, std::intptr_t value);
    // The upload numbered session has ended.
    void OnUploadDone(std::intptr_t session);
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
    // The one timer: a wait is over.
    void OnTimer();

protected:
    bool event(QEvent* event) override;

private:
    enum class Started { Yes, NoAccount, BadAddress, Failed };

    // Hands one event to the send policy and carries out what it decides.
    void Apply(const publishing::Event& event);
    void Apply(publishing::Event::Kind kind, bool flag = false);
    publishing::Facts CurrentFacts();
    // Asks for the data connection for the service's address.
    void Connect();
    // Releases the data connection, and says so on the status line.
    void Release();
    // Starts an upload of the oldest picture that may go.
    Started StartUpload();
    // Asks whether to trust the certificate the last upload ended on, and tells the policy.
    void AskTrust();
    // Stops the upload under way through no fault of its picture's (the user paused, or the
    // connection is metered): its picture goes again in its turn.
    void StopForHold();
    // Signed out and a new picture or the timer came: an account stored meanwhile by another
    // program (lumivista-publish, a second dialog) counts.
    void NoticeAccountStoredElsewhere();
    // Whether the picture at path goes through the service's resumable uploads, as far as is
    // known now: large enough, and the service offers them or has not been asked yet.
    bool GoesInPieces(const std::u16string& path);
    // What the session numbered session tells this controller, from its worker.
    publishing::UploadSession::Handlers SessionHandlers(std::intptr_t session);
    // The service refused the account in the upload under way, and the prompt is on its way.
    bool AccountRefusalPending() const;
    // The picture sent in pieces was taken off by the user: its upload stops, and the service
    // is asked to delete what it holds of it.
    void AbandonResumable();
    // Keeps what the service offers for resumable uploads, as the upload under way found it.
    void KeepOffer();
    // Forgets the upload that ended or was stopped, and what the list showed of it.
    void DropCurrent();
    // Settles the picture of the upload under way as its end says, and shows a published one
    // as published.
    void Conclude(const publishing::UploadSession::End& end);
    // The queue file has been read (or could not be): its pictures join the queue first.
    void OnQueueLoaded(const PublishingQueue::LoadResult& result,
                       PendingPictures::Prepared& prepared);
    void SetStatusWord(unsigned word);
    // Shows the progress the upload under way posted.
    void OnDisplayChanged();
    // The wait of the pictures held back is over: they may be tried again.
    void OnHeldBackReleased();
    std::chrono::steady_clock::time_point Now() const;
    std::chrono::system_clock::time_point WallNow() const;
    std::int64_t WallNowMs() const;
    // Works out the publishing state from the policy's and the queue's, and has the window show
    // what changed.
    void UpdateState();

    SettingsStore* settings;
    PublishingWindow* window;
    PublishingOptions options;
    OperatingMode mode = Manual;
    ConnectionService* connections;
    bool publishOverMetered = true;
    // The send policy's state, changed only by Apply.
    publishing::State policy;

    // The error text of the last upload that has not been shown yet.
    std::u16string pendingMessage;
    // What the service offers for resumable uploads, once asked on this connection.
    std::optional<CResumableUpload::Offer> resumableOffer;

    PublishingState state;
    // The progress line last shown for the waiting queue, so that it is shown once (a notice
    // that came after it stays until the state changes).
    QString waitingLine;
    // The last upload got no answer from the service; its error text (empty for none).
    bool lastUnreachable = false;
    std::u16string lastError;
    // The pictures whose error the user has been shown in a message box: once per picture, not
    // once per try.
    std::set<std::int64_t> errorShownFor;
    // The entry shown as being sent, and the percent it shows.
    PublishingWindow::ListKey sendingKey = nullptr;
    std::int32_t sendingPercent = -1;
    // The certificate the last upload ended on, while the user is asked about it.
    std::optional<http::CertificateDetails> refusedCertificate;

    CConnectionClient connection;
    // The one timer: the end of the retry wait or of the pause after an error.
    std::unique_ptr<PublishingTimer> wakeTimer;
    MessageRelay relay{this};
    AccountRejectionPrompt prompt;
    // Goes after the upload (whose worker writes to it) and before the QObject (which its
    // thread posts the pictures read back to).
    std::unique_ptr<PublishingQueue> stored;
    // The queue itself, made once stored is; the upload's worker reads and changes it.
    std::unique_ptr<PendingPictures> pictures;
    // Makes the uploads, and deletes from the service those taken off.
    std::unique_ptr<publishing::UploadMaker> maker;
    // Declared last, so that it goes first: its worker may still post to the relay. The
    // sessions are numbered, so that the end of one stopped meanwhile is told apart.
    std::unique_ptr<publishing::UploadSession> current;
    std::intptr_t sessions = 0;
};

// The watcher keeps its watch point in the queue file, and scans on the queue's thread.
PictureCatchUp CatchUpThrough(PublishingQueue& queue);
