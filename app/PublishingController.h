#pragma once

#include "AccountRejectionPrompt.h"
#include "CConnectionClient.h"
#include "CPictureWatcher.h"
#include "Publisher.h"
#include "PublishingWindow.h"
#include "RegistrationOptions.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class ConnectionService;

// What the controller takes from its surroundings. The defaults are the real ones; tests put in
// a scripted connection service, their own timers and short transport time-outs.
struct PublishingOptions : publishing::PublisherOptions {
    ConnectionService* connections = nullptr; // null: the machine's own service
    // For the welcome page that comes after the service rejected the account.
    RegistrationOptions registration;
};

// The publishing controller: the Qt side of publishing, around its Qt-free core
// (publishing/Publisher.h), which keeps the queue and decides when a picture may go out. The
// controller gives the core the machine's data connection, single-shot timers, the window's
// lines and list, the dialogs (the certificate question, the sign-in after a refused account)
// and its own event loop, through which the uploads' workers hand their news over.
//
// Lives on the interface thread, beside the main window, which feeds it: the pickers call
// Enqueue, "Don't send these photos" calls Dequeue, and the watcher, the ask-to-publish window
// and the connection client send it their messages (MSG_NEW_PICTURE, MSG_ASK_ANSWER,
// MSG_CONNECTION and the watcher's) directly, as their target.
class PublishingController final : public QObject, private publishing::PublisherHost {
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
    // Cancels a running upload and waits for its worker first, so that nothing of it can reach
    // a controller that is being destroyed.
    ~PublishingController() override;

    PublishingController(const PublishingController&) = delete;
    PublishingController& operator=(const PublishingController&) = delete;

    // The publishing mode in force; the window sets it at creation and after the settings
    // dialog. Manual until then.
    void SetMode(OperatingMode mode) { publisher->SetMode(mode); }
    OperatingMode GetMode() const { return publisher->GetMode(); }

    // The queue as kept on disk: the watcher keeps how far its watching reaches there, and
    // scans for pictures it could not see through it.
    PublishingQueue& StoredQueue() { return publisher->StoredQueue(); }

    // Whether pictures go out while the connection is metered; the window sets it at creation
    // and after the settings dialog. Yes until then. No stops an upload under way over a
    // metered connection; yes lets the pictures held back by it go on.
    void SetPublishOverMetered(bool allowed) { publisher->SetPublishOverMetered(allowed); }
    bool GetPublishOverMetered() const { return publisher->GetPublishOverMetered(); }

    // Whether the user paused publishing (from the tray icon's menu; the window sets it at
    // creation). Pictures are still noticed, asked about and queued: only sending waits. A pause
    // stops an upload under way, which goes again from its start once publishing resumes.
    // Resuming also ends the pause after an error.
    void SetPaused(bool paused) { publisher->SetPaused(paused); }
    bool IsPaused() const { return publisher->IsPaused(); }

    // What keeps the waiting pictures from going out, when it is not a connection still
    // coming up or an error's wait: a metered connection the user said not to use
    // (ForUnmeteredConnection), or the user's pause (ForResume).
    using Waiting = publishing::Publisher::Waiting;
    Waiting GetWaiting() const { return publisher->GetWaiting(); }

    // False when the picture is queued already or the status list refused it.
    bool Enqueue(const std::u16string& path) { return publisher->Enqueue(path); }
    // Takes a picture off the queue; the one being sent stops.
    void Dequeue(const std::u16string& path) { publisher->Dequeue(path); }
    void SetOnline(bool online);

    // How publishing stands: what it is doing, why the queue waits, how many wait, when the
    // next try is. Kept up to date after every change; the window only shows it.
    const PublishingState& State() const { return publisher->State(); }
    // Whether the user may sign in from the menus: no account is stored, or the service
    // refused it.
    bool SignInWanted() const { return publisher->SignInWanted(); }
    // Whether the user declined the service's certificate in this run: "Review the service's
    // certificate" asks again.
    bool CertificateDeclined() const { return publisher->CertificateDeclined(); }

    // Empties the error text of the last upload that has not been shown yet and gives it: the
    // window shows it when it becomes active.
    std::u16string TakePendingMessage() { return publisher->TakePendingMessage(); }
    // The registration check has run again (after the service rejected the account, from the
    // welcome page at the start, or from the menus): true when an account is registered.
    void OnRegistrationChecked(bool signedIn) { publisher->OnRegistrationChecked(signedIn); }
    // The user asks to see the service's certificate again, after declining it.
    void ReviewCertificate() { publisher->ReviewCertificate(); }
    // The user asks for a picture the service refused for good to be tried again ("Try
    // again"); false when it is not one.
    bool TryAgain(const std::u16string& path) { return publisher->TryAgain(path); }

    // The messages, as their handlers.
    void OnConnectionNotify(std::uint32_t type, std::intptr_t value);
    // path: a NUL-terminated UTF-16 path, valid during the call; null for none.
    void OnNewPicture(const char16_t* path);
    void OnAskAnswer(bool yes, const char16_t* path);
    // From the watcher: a file or a folder renamed (every queued path at or below old follows
    // it); a file or a folder gone; a picture closed after writing.
    void OnPathMoved(const std::u16string& old, const std::u16string& moved) {
        publisher->OnPathMoved(old, moved);
    }
    void OnPathGone(const std::u16string& path) { publisher->OnPathGone(path); }
    void OnPictureWritten(const std::u16string& path) { publisher->OnPictureWritten(path); }
    // From the watcher: a problem with watching, shown to the user at once.
    void OnWatcherProblem(const std::u16string& text);

protected:
    bool event(QEvent* event) override;

private:
    // PublisherHost.
    publishing::Connection ConnectionState() const override;
    void Connect() override;
    // Releases the data connection, and says so on the status line.
    void Release() override;
    bool Metered() const override;
    void ShowState(const PublishingState& state) override;
    void ShowProgress(const std::optional<publishing::UploadSession::Progress>& progress) override;
    void ShowError(const std::u16string& text) override;
    bool IsActive() const override;
    void AskToPublish(const std::u16string& path) override;
    void ShowPublishedBefore(
        const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&
            published) override;
    void QueueNotRead(const std::string& file, const std::string& reason) override;
    bool AskTrust(const http::CertificateDetails& certificate) override;
    void Later(std::function<void()> work) override;

    void SetStatusWord(unsigned word);

    SettingsStore* settings;
    PublishingWindow* window;
    ConnectionService* connections;
    CConnectionClient connection;
    AccountRejectionPrompt prompt;
    // The state last shown, and the progress line last shown for the waiting queue, so that
    // each is shown once (a notice that came after the line stays until the state changes).
    PublishingState shownState;
    QString waitingLine;
    // Last, so that it goes first: its uploads' workers hand their news over through this
    // object's event loop.
    std::unique_ptr<publishing::Publisher> publisher;
};

// The watcher keeps its watch point in the queue file, and scans on the queue's thread.
PictureCatchUp CatchUpThrough(PublishingQueue& queue);
