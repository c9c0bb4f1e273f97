#pragma once

#include "CertificateDetails.h"
#include "PendingPictures.h"
#include "PublishingQueue.h"
#include "PublishingState.h"
#include "PublishingTimer.h"
#include "QueueDisplay.h"
#include "RequestOptions.h"
#include "SendPolicy.h"
#include "SettingsStore.h"
#include "UploadMaker.h"
#include "UploadSession.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace publishing {

// What the publisher needs of the program around it: the data connection, the window's lines
// and questions, and its own thread's event loop. Every call comes on the publisher's thread
// but Later, which any thread may call.
class PublisherHost {
public:
    virtual ~PublisherHost() = default;

    virtual Connection ConnectionState() const = 0;
    // Asks for the data connection for the service's address; releases it.
    virtual void Connect() = 0;
    virtual void Release() = 0;
    // Whether the connection is metered now.
    virtual bool Metered() const = 0;
    // How publishing stands, after every change (the host shows what changed).
    virtual void ShowState(const PublishingState& state) = 0;
    // The upload under way shows progress; nothing: no upload is under way.
    virtual void ShowProgress(const std::optional<UploadSession::Progress>& progress) = 0;
    // An error the user is to see now.
    virtual void ShowError(const std::u16string& text) = 0;
    // Whether the user is looking: an error is then shown at once.
    virtual bool IsActive() const = 0;
    // Asks the user whether to publish the picture; the answer comes back to AskAnswered.
    virtual void AskToPublish(const std::u16string& path) = 0;
    // The last pictures published before the start, oldest first, each with when.
    virtual void ShowPublishedBefore(
        const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&
            published) = 0;
    // The queue file could not be read (file and reason in UTF-8): the queue is kept in memory.
    virtual void QueueNotRead(const std::string& file, const std::string& reason) = 0;
    // Asks the user whether to trust the certificate the service showed; true for yes. Runs
    // an event loop of its own, in which more events may come.
    virtual bool AskTrust(const http::CertificateDetails& certificate) = 0;
    // Runs work on the publisher's thread once the current turn of its event loop is over.
    virtual void Later(std::function<void()> work) = 0;
};

// What the publisher takes from its surroundings. The defaults are the real ones but for the
// timers, which the program makes; tests put in their own timers, clocks and short transport
// time-outs.
struct PublisherOptions {
    // The base of every upload's options; the publisher fills in the hive (the settings
    // store's). The handler for a rejected account is the caller's.
    RequestOptions request;
    PublishingTimerFactory timers;
    // The clock the waits are measured by; null: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The time of day, for when the next try is and when a picture was published; null: the
    // system clock.
    std::function<std::chrono::system_clock::time_point()> wallClock;
    // Where the queue is kept across restarts (QueueStore::defaultPath() for the program);
    // empty: in memory only.
    std::filesystem::path queueFile;
    // The folder the watcher watches (UTF-8): at the start, a queued picture whose file is not
    // where it was is looked for in it, among the names watchedName accepts. Empty: in the
    // picture's own folder only.
    std::string watchedTree;
    CatchUpScan::NameFilter watchedName;
};

// Publishing, without the program around it: the queue (in memory, and on disk when there is a
// queue file), the send policy that decides from one event at a time when a picture may go
// out, and the upload under way, one picture in one session. It feeds the policy its events
// (pictures queued, the connection's news, the uploads' ends, the user's choices, its one
// timer) and carries out what it decides through its host: asking for and releasing the data
// connection, starting and stopping uploads, arming the timer, asking about a certificate.
//
// Lives on one thread (the program's interface thread); an upload's worker only hands its news
// over through the host's Later.
//
// A file of CResumableUpload::threshold bytes or more goes through the service's resumable
// uploads when the service offers them (asked once per connection): in pieces, each kept by
// the service, so that a cut costs the piece under way rather than the whole file. Where the
// service keeps it is written in the picture's row, so that a restart goes on from there too.
class Publisher final {
public:
    // The settings store, the display and the host outlive the publisher.
    Publisher(SettingsStore& settings, QueueDisplay& display, PublisherHost& host,
              PublisherOptions options);
    // Cancels a running upload and waits for its worker, then writes what is left to write.
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    void SetMode(OperatingMode newMode) { mode = newMode; }
    OperatingMode GetMode() const { return mode; }
    PublishingQueue& StoredQueue() { return *stored; }

    void SetPublishOverMetered(bool allowed);
    bool GetPublishOverMetered() const { return publishOverMetered; }
    // The connection turned metered, or stopped being so.
    void MeteredChanged();
    void SetPaused(bool paused);
    bool IsPaused() const { return policy.paused; }

    enum class Waiting { Nothing, ForUnmeteredConnection, ForResume };
    Waiting GetWaiting() const;

    // False when the picture is queued already or the list refused it.
    bool Enqueue(const std::u16string& path);
    // Takes a picture off the queue; the one being sent stops.
    void Dequeue(const std::u16string& path);
    // The data connection came up, or went.
    void ConnectionChanged(bool online);

    const PublishingState& State() const { return state; }
    bool SignInWanted() const { return !policy.signedIn; }
    bool CertificateDeclined() const { return policy.trustDeclined; }
    std::u16string TakePendingMessage();
    void OnRegistrationChecked(bool signedIn);
    void ReviewCertificate();
    bool TryAgain(const std::u16string& path);

    // A new picture found, in the mode in force; the user's answer about one.
    void OnNewPicture(const std::u16string& path);
    void AskAnswered(bool yes, const std::u16string& path);
    // From the watcher: a file or a folder renamed, a file or a folder gone, a picture closed
    // after writing.
    void OnPathMoved(const std::u16string& old, const std::u16string& moved);
    void OnPathGone(const std::u16string& path);
    void OnPictureWritten(const std::u16string& path);
    // Works out the state again and has the host show it.
    void UpdateState();

private:
    enum class Started { Yes, NoAccount, BadAddress, Failed };

    // Hands one event to the send policy and carries out what it decides.
    void Apply(const Event& event);
    void Apply(Event::Kind kind, bool flag = false);
    // Starts an upload of the oldest picture that may go.
    Started StartUpload();
    // What the session numbered session tells this object, from its worker.
    UploadSession::Handlers SessionHandlers(std::intptr_t session);
    // The service refused the account in the upload under way, and the prompt is on its way.
    bool AccountRefusalPending() const;
    // Signed out and a new picture or the timer came: an account stored meanwhile by another
    // program (lumivista-publish, a second dialog) counts.
    void NoticeAccountStoredElsewhere();
    // Whether the picture at path goes through the service's resumable uploads, as far as is
    // known now: large enough, and the service offers them or has not been asked yet.
    bool GoesInPieces(const std::u16string& path);
    // The picture sent in pieces was taken off by the user: its upload stops, and the service
    // is asked to delete what it holds of it.
    void AbandonResumable();
    // Stops the upload under way through no fault of its picture's (the user paused, or the
    // connection is metered): its picture goes again in its turn.
    void StopForHold();
    // Keeps what the service offers for resumable uploads, as the upload under way found it.
    void KeepOffer();
    // Forgets the upload that ended or was stopped, and what the list showed of it.
    void DropCurrent();
    // Settles the picture of the upload under way as its end says, and shows a published one
    // as published.
    void Conclude(const UploadSession::End& end);
    // Asks whether to trust the certificate the last upload ended on, and tells the policy.
    void AskTrust();
    // The queue file has been read (or could not be): its pictures join the queue first.
    void OnQueueLoaded(const PublishingQueue::LoadResult& result,
                       PendingPictures::Prepared& prepared);
    // On this thread: the upload numbered session has ended, or shows new progress.
    void OnUploadDone(std::intptr_t session);
    void OnProgress(std::intptr_t session);
    // The one timer: a wait is over.
    void OnTimer();
    std::chrono::steady_clock::time_point Now() const { return options.clock(); }
    std::chrono::system_clock::time_point WallNow() const { return options.wallClock(); }
    std::int64_t WallNowMs() const;

    SettingsStore& settings;
    QueueDisplay& display;
    PublisherHost& host;
    PublisherOptions options;
    OperatingMode mode = Manual;
    bool publishOverMetered = true;
    // The send policy's state, changed only by Apply.
    publishing::State policy;
    PublishingState state;

    // The error text of the last upload that has not been shown yet.
    std::u16string pendingMessage;
    // The last upload got no answer from the service; its error text (empty for none).
    bool lastUnreachable = false;
    std::u16string lastError;
    // The pictures whose error the user has been shown: once per picture, not once per try.
    std::set<std::int64_t> errorShownFor;
    // The entry shown as being sent, and the percent it shows.
    QueueDisplay::ListKey sendingKey = nullptr;
    std::int32_t sendingPercent = -1;
    // The certificate the last upload ended on, while the user is asked about it.
    std::optional<http::CertificateDetails> refusedCertificate;
    // What the service offers for resumable uploads, once asked on this connection.
    std::optional<CResumableUpload::Offer> resumableOffer;

    // The one timer: the end of the retry wait or of the pause after an error.
    std::unique_ptr<PublishingTimer> wakeTimer;
    std::unique_ptr<PublishingQueue> stored;
    std::unique_ptr<PendingPictures> pictures;
    std::unique_ptr<UploadMaker> maker;
    // Last, so that it goes first: its worker hands its news over to this object. The sessions
    // are numbered, so that the end of one stopped meanwhile is told apart.
    std::unique_ptr<UploadSession> current;
    std::intptr_t sessions = 0;
};

} // namespace publishing
