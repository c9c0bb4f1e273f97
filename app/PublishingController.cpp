#include "PublishingController.h"

#include "CTrustCertificateDlg.h"
#include "MessageBoxes.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "PublishingStateText.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "ServiceTls.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <QMetaObject>
#include <algorithm>
#include <optional>
#include <utility>

namespace {

// The worker has changed what the status display shows (the progress line, or a published
// picture's list entry). The controller posts it to itself through its relay.
constexpr std::uint32_t MSG_DISPLAY_CHANGED = 0x470;
// The service offers no resumable uploads: the picture handed to one goes the usual way.
constexpr std::uint32_t MSG_RESUMABLE_DECLINED = 0x471;

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

// A file name for the one-line progress label: UTF-8 as UTF-8, and control characters (a line
// break is allowed in a Linux file name) shown as replacement characters.
QString displayName(const std::string& fileName) {
    QString name = QString::fromUtf8(fileName);
    for (QChar& character : name) {
        const char16_t code = character.unicode();
        if (IsControlCharacter(code))
            character = QChar(QChar::ReplacementCharacter);
    }
    return name;
}

} // namespace

PublishingController::PublishingController(SettingsStore* settings, PublishingWindow* window,
                                           PublishingOptions options, QObject* parent)
    : QObject(parent), settings(settings), window(window), options(std::move(options)),
      connections(this->options.connections != nullptr ? this->options.connections
                                                       : &ConnectionService::system()),
      connection(*connections),
      prompt(
          settings, [this](bool signedIn) { OnRegistrationChecked(signedIn); },
          this->options.registration) {
    if (!this->options.timers)
        this->options.timers = makeSingleShotTimer;
    timer1 = this->options.timers([this] { OnTimer(); });
    retryTimer = this->options.timers([this] { OnRetryTimer(); });
    if (!this->options.clock)
        this->options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!this->options.wallClock)
        this->options.wallClock = [] { return std::chrono::system_clock::now(); };
    connection.SetProxyOption(true);
    connections->onMeteredChanged(this, [this] { OnMeteredChanged(); });
    // Read back on the queue's own thread; what it finds comes back through the event loop.
    stored = std::make_unique<PublishingQueue>(
        this->options.queueFile,
        [this](PublishingQueue::LoadResult result) {
            // The pictures are made ready to join the queue here too: the interface thread
            // only takes them in, in one step however many there are.
            std::shared_ptr<PendingPictures::Prepared> prepared =
                PendingPictures::Prepare(std::move(result.pictures));
            QMetaObject::invokeMethod(
                this,
                [this, result = std::move(result), prepared = std::move(prepared)] {
                    OnQueueLoaded(result, *prepared);
                },
                Qt::QueuedConnection);
        },
        this->options.watchedTree);
    pictures = std::make_unique<PendingPictures>(pendingLock, window, *stored, this->options.timers,
                                                 [this] { OnHeldBackReleased(); });
}

PublishingController::~PublishingController() {
    currentUpload.reset();
    currentResumable.reset();
    terminations.clear();
    // Writes what is left to write; what it posted back is dropped with this object.
    stored.reset();
}

void PublishingController::OnQueueLoaded(const PublishingQueue::LoadResult& result,
                                         PendingPictures::Prepared& prepared) {
    if (result.failed) {
        // Kept in memory from now on; the file is left as it is, for the user to look at.
        ShowMessageBox(window->messageBoxParent(),
                       resourceText(IDS_QUEUE_NOT_READ)
                           .arg(displayName(result.file), displayName(result.reason)),
                       MessageIcon::Error);
        return;
    }
    if (pictures->Restore(prepared)) {
        const std::optional<std::chrono::milliseconds> wait =
            WaitLeftAtTheStop(prepared.firstNextAttemptMs);
        if (wait && !uploadRunning && !retryTimer->isActive() && !timer1->isActive()) {
            // The first picture was waiting to be tried again when the program stopped: it
            // waits out the rest, so that restarts do not hammer a service that keeps failing.
            retryEnds = WallNow() + *wait;
            retryTimer->start(*wait);
        } else {
            ConnectionStep();
        }
    }
    if (!result.published.empty()) {
        std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>> published;
        for (const auto& [path, publishedMs] : result.published)
            published.emplace_back(path, std::chrono::system_clock::time_point(
                                             std::chrono::milliseconds(publishedMs)));
        window->showPublishedBefore(published);
    }
    // The questions open at the stop, asked again in their order; one whose picture has been
    // queued meanwhile has its answer.
    for (const std::u16string& path : result.questions) {
        if (pictures->Contains(path))
            stored->Accept(path);
        else
            window->askToPublish(path);
    }
    UpdateState();
}

std::optional<std::chrono::milliseconds>
PublishingController::WaitLeftAtTheStop(std::int64_t nextAttemptMs) const {
    if (nextAttemptMs <= WallNowMs())
        return std::nullopt;
    // A clock set back since is no reason to wait longer than the longest wait of all.
    return std::min(std::chrono::milliseconds(nextAttemptMs - WallNowMs()), longestRetryDelay);
}

bool PublishingController::Enqueue(const std::u16string& path) {
    if (pictures->Contains(path))
        return false;
    // Only this thread adds pictures, so the path cannot have been queued meanwhile; the list
    // is not asked under the lock, which the worker may be waiting for.
    // One text for the list's entry and the queue's record alike.
    const SharedPath shared(path);
    const PublishingWindow::ListKey key = window->addListEntry(shared);
    if (key == nullptr)
        return false;
    const queue::FileIdentity file = IdentityOf(path).value_or(queue::FileIdentity{});
    // The pictures of this turn of the event loop go to the disk together, once it is over.
    if (pictures->Add(shared, key, file))
        QMetaObject::invokeMethod(
            this, [this] { stored->Flush(); }, Qt::QueuedConnection);
    ConnectionStep();
    UpdateState();
    return true;
}

void PublishingController::Dequeue(const std::u16string& path) {
    bool sending = false;
    std::string resumeUrl;
    const auto key = pictures->Remove(path, sending, &resumeUrl);
    if (!key)
        return;
    const bool skip = sending && currentUpload != nullptr;
    const bool abandon = sending && currentResumable != nullptr;
    if (*key == sendingKey)
        sendingKey = nullptr;
    window->removeListEntry(*key);
    if (!pictures->HasPending())
        SetWaiting(Waiting::Nothing);
    // Outside pendingLock: the request takes its own lock, and the worker holds that one when
    // it asks for pendingLock.
    if (skip)
        currentUpload->SkipCurrentFile();
    if (abandon) {
        AbandonResumable();
    } else if (!resumeUrl.empty()) {
        // Sent in part by an earlier try: what the service holds of it goes too.
        settings->reload();
        RequestOptions requestOptions = options.request;
        requestOptions.hive = settings->hivePath();
        if (const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost())))
            requestOptions.connection.tls = TlsOptionsFor(*address, *settings);
        if (auto upload = MakeResumableUpload(
                requestOptions, settings->getValue(u"appPath"), settings->getValue(u"account"),
                settings->getValue(u"password"), settings->getValue(u"tid"))) {
            std::optional<CResumableUpload::Offer> offer;
            {
                std::lock_guard guard(pendingLock);
                offer = resumableOffer;
            }
            TerminateResumable(
                std::make_unique<ResumableSend>(std::move(upload), WideToUtf8(path), offer),
                resumeUrl);
        }
    }
    UpdateState();
}

void PublishingController::ConnectionStep() {
    // A failed upload's wait runs its course: a new picture joins the queue and goes with it.
    // So does the user's answer about a certificate.
    if (retryTimer->isActive() || askingTrust)
        return;
    switch (connection.GetState()) {
    case ConnState::Connected:
        StartUpload();
        break;
    case ConnState::Idle: {
        // The request names the address's own scheme; an address without one is http.
        const QString address = QString::fromStdU16String(defaultServiceHost());
        connection.Connect(
            address.contains(QStringLiteral("://")) ? address : QStringLiteral("http://") + address,
            this, MSG_CONNECTION);
        break;
    }
    case ConnState::Pending:
        break;
    }
}

void PublishingController::StartUpload() {
    if (currentUpload != nullptr || currentResumable != nullptr || !pictures->HasReady())
        return;
    if (const Waiting hold = HoldingReason(); hold != Waiting::Nothing) {
        // The connection is kept: it says when an unmetered one comes.
        SetWaiting(hold);
        return;
    }
    SetWaiting(Waiting::Nothing);
    // Values written by other stores (the registration dialog, lumivista-publish) count.
    settings->reload();
    Credentials credentials{settings->getValue(u"appPath"), settings->getValue(u"account"),
                            settings->getValue(u"password"), settings->getValue(u"tid")};
    if (settings->readable()) {
        // Only a hive that could be read says whether there is an account.
        knownCredentials =
            credentials.terminalId.empty() ? std::nullopt : std::optional<Credentials>(credentials);
    } else if (knownCredentials) {
        // Busy or damaged for the moment: the account has not gone for that.
        credentials = *knownCredentials;
    } else {
        // Nothing known to send with: the hive is tried again after the wait of a failure.
        StartRetryWait();
        return;
    }
    // The host and port come from the service address, the base path from the account's
    // registration, as for lumivista-publish.
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    if (!address) {
        StopPublishing();
        return;
    }
    RequestOptions requestOptions = options.request;
    requestOptions.hive = settings->hivePath();
    requestOptions.connection.tls = TlsOptionsFor(*address, *settings);
    requestOptions.accountRejected = prompt.handler();
    // Each request carries one file: a large one goes alone, in pieces, where that is offered.
    if (GoesInPieces(pictures->PeekNext())) {
        if (StartResumable(MakeResumableUpload(requestOptions, credentials.appPath,
                                               credentials.account, credentials.password,
                                               credentials.terminalId))) {
            uploadRunning = true;
            signInNeeded = false;
        } else {
            StartRetryWait();
        }
        return;
    }
    currentUpload = std::make_unique<CUploadRequest>(
        Utf8ToWide(address->host), address->port, credentials.appPath, std::move(requestOptions));
    currentUpload->SetCredentials(WideToUtf8(credentials.account), WideToUtf8(credentials.password),
                                  WideToUtf8(credentials.terminalId));
    {
        // Before the worker exists, which may report its end at once.
        std::lock_guard guard(pendingLock);
        uploadEndReported = false;
    }
    if (!currentUpload->Start(this)) {
        // Refused, most likely because another program (lumivista-publish after a rejection)
        // wiped the account. Kept, the request would block every later upload until the
        // program restarts; trying again at once would only be refused again. The queue waits
        // for the next sign-in or the next picture.
        currentUpload.reset();
        signInNeeded = true;
        StopPublishing();
        return;
    }
    uploadRunning = true;
    signInNeeded = false;
}

bool PublishingController::GoesInPieces(const std::u16string& path) {
    {
        std::lock_guard guard(pendingLock);
        if (path.empty() || (resumableOffer && !resumableOffer->offered))
            return false;
    }
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    return file && file->size >= 0 &&
           static_cast<std::uint64_t>(file->size) >= CResumableUpload::threshold;
}

std::unique_ptr<CResumableUpload> PublishingController::MakeResumableUpload(
    const RequestOptions& requestOptions, const std::u16string& appPath,
    const std::u16string& account, const std::u16string& password,
    const std::u16string& terminalId) {
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    if (!address || terminalId.empty())
        return nullptr;
    auto upload = std::make_unique<CResumableUpload>(Utf8ToWide(address->host), address->port,
                                                     appPath, requestOptions);
    upload->SetCredentials(WideToUtf8(account), WideToUtf8(password), WideToUtf8(terminalId));
    return upload;
}

bool PublishingController::StartResumable(std::unique_ptr<CResumableUpload> upload) {
    if (upload == nullptr)
        return false;
    auto [path, resume] = pictures->TakeNextResumable();
    if (path.empty())
        return false;
    // An upload kept from an earlier try holds the file's bytes as they were then: a file
    // written since starts again with a new one.
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    const PendingPictures::FileState now =
        file ? PendingPictures::FileState{file->size, file->modifiedNs}
             : PendingPictures::FileState{};
    std::optional<CResumableUpload::Offer> offer;
    {
        std::lock_guard guard(pendingLock);
        if (!resume.url.empty() && resume.file != now) {
            resume = {};
            pictures->SetResumeLocked(resume);
        }
        resume.file = now;
        currentResume = resume;
        sendingInPieces = true;
        pieceGotThrough = false;
        uploadEndReported = false;
        offer = resumableOffer;
    }
    currentResumable = std::make_unique<ResumableSend>(std::move(upload), WideToUtf8(path), offer);
    if (!currentResumable->Start(resume.url, this, [this](const CResumableUpload::Offer& found) {
            OnResumableOffer(found);
        })) {
        currentResumable.reset();
        std::lock_guard guard(pendingLock);
        sendingInPieces = false;
        pictures->ReturnCurrentLocked();
        return false;
    }
    return true;
}

void PublishingController::OnResumableOffer(const CResumableUpload::Offer& offer) {
    {
        std::lock_guard guard(pendingLock);
        resumableOffer = offer;
        if (offer.offered)
            return;
        // Nothing was sent: the picture waits for its turn, which comes at once.
        sendingInPieces = false;
        pictures->ReturnCurrentLocked();
        uploadEndReported = true;
    }
    relay.post(MSG_RESUMABLE_DECLINED, 0, 0);
}

void PublishingController::OnResumableDeclined() {
    // Stopped meanwhile (the connection turned metered, or the user paused): that stop went on.
    if (!uploadRunning || currentResumable == nullptr)
        return;
    currentResumable.reset();
    uploadRunning = false;
    ContinuePublishing();
}

void PublishingController::AbandonResumable() {
    {
        std::lock_guard guard(pendingLock);
        // Its end is on its way to OnUploadDone: the file was stored whole, or the try failed
        // and the service drops what it holds when it expires.
        if (uploadEndReported)
            return;
    }
    // Waits for the worker: no listener call comes after it.
    currentResumable->Cancel();
    std::string url;
    {
        std::lock_guard guard(pendingLock);
        if (uploadEndReported)
            return;
        sendingInPieces = false;
        url = std::exchange(currentResume, {}).url;
        pictures->ReturnCurrentLocked();
        progressName.clear();
        progressPercent = -1;
        progressText.clear();
    }
    if (!url.empty())
        TerminateResumable(std::move(currentResumable), url);
    currentResumable.reset();
    uploadRunning = false;
    window->setProgressText(resourceText(IDS_PUBLISHING_PROGRESS) +
                            resourceText(IDS_PROGRESS_NONE));
    ContinuePublishing();
}

void PublishingController::TerminateResumable(std::unique_ptr<ResumableSend> send,
                                              const std::string& url) {
    std::erase_if(terminations, [](const auto& ending) { return ending->Done(); });
    if (send->Terminate(url))
        terminations.push_back(std::move(send));
}

void PublishingController::CancelCurrent() {
    if (currentUpload != nullptr)
        currentUpload->Cancel();
    if (currentResumable != nullptr)
        currentResumable->Cancel();
}

std::uint32_t PublishingController::CurrentResult() const {
    if (currentResumable != nullptr)
        return currentResumable->Upload().Result();
    return currentUpload != nullptr ? currentUpload->Result() : 0;
}

http::CertificateDetails PublishingController::CurrentCertificate() const {
    if (currentResumable != nullptr)
        return currentResumable->Upload().Certificate();
    return currentUpload != nullptr ? currentUpload->Certificate() : http::CertificateDetails{};
}

void PublishingController::StopPublishing() {
    SetWaiting(Waiting::Nothing);
    connection.Release();
    SetStatusWord(IDS_STATUS_IDLE);
}

void PublishingController::ContinuePublishing() {
    ContinuePublishingSteps();
    UpdateState();
}

void PublishingController::StartRetryWait() {
    retryEnds = WallNow() + retryDelay;
    retryTimer->start(retryDelay);
    retryDelay = std::min(2 * retryDelay, longestRetryDelay);
}

void PublishingController::ContinuePublishingSteps() {
    // An upload still running (one a new picture started during the pause) goes on: cancelling
    // it would send the same file again from its start. Its own end continues publishing. While
    // the user is asked about the certificate, the answer continues publishing.
    if (uploadRunning || askingTrust)
        return;
    currentUpload.reset();
    currentResumable.reset();
    const bool failed = std::exchange(lastUploadFailed, false);
    const std::int64_t failedPicture = pictures->TakeFailed();
    if (window->isActive()) {
        if (const std::u16string message = TakePendingMessage(); !message.empty()) {
            // The pause replaces the wait of a failure. The connection goes before the message
            // box, whose event loop may bring a new picture: that one starts from a new
            // connection, as a picture that comes during the pause does.
            retryTimer->stop();
            StopPublishing();
            if (failedPicture != 0)
                stored->SetNextAttempt(failedPicture, WallNowMs() + pauseAfterError.count());
            pauseEnds = WallNow() + pauseAfterError;
            timer1->start(pauseAfterError);
            UpdateState();
            ShowMessageBox(window->messageBoxParent(), QString::fromStdU16String(message),
                           MessageIcon::Error);
            return;
        }
    }
    if (!pictures->HasPending()) {
        StopPublishing();
        return;
    }
    if (failed) {
        // The picture stays queued. Trying again at once would be a busy loop against a
        // service that keeps failing (an error page, a full disk); the connection is kept.
        if (failedPicture != 0)
            stored->SetNextAttempt(failedPicture, WallNowMs() + retryDelay.count());
        StartRetryWait();
        return;
    }
    if (!pictures->HasReady()) {
        // Only pictures that could not be read wait, each for the end of its wait.
        StopPublishing();
        return;
    }
    ConnectionStep();
}

void PublishingController::SetPublishOverMetered(bool allowed) {
    if (publishOverMetered == allowed)
        return;
    publishOverMetered = allowed;
    OnMeteredChanged();
}

void PublishingController::SetPaused(bool pause) {
    if (paused == pause)
        return;
    paused = pause;
    OnMeteredChanged();
}

bool PublishingController::HeldByMeteredConnection() const {
    return !publishOverMetered && connections->isMetered();
}

PublishingController::Waiting PublishingController::HoldingReason() const {
    if (paused)
        return Waiting::ForResume;
    if (HeldByMeteredConnection())
        return Waiting::ForUnmeteredConnection;
    return Waiting::Nothing;
}

void PublishingController::OnMeteredChanged() {
    if (const Waiting hold = HoldingReason(); hold != Waiting::Nothing) {
        if (uploadRunning && (currentUpload != nullptr || currentResumable != nullptr))
            CancelUploadForMeteredConnection();
        else if (waiting != Waiting::Nothing)
            SetWaiting(hold); // held still, for the other reason now
        return;
    }
    if (waiting == Waiting::Nothing)
        return;
    SetWaiting(Waiting::Nothing);
    // The pause after an error and the wait before trying again run their course.
    if (!uploadRunning && !timer1->isActive() && !retryTimer->isActive())
        ContinuePublishing();
}

void PublishingController::CancelUploadForMeteredConnection() {
    {
        std::lock_guard guard(pendingLock);
        // Its end is on its way to OnUploadDone, whose next upload waits.
        if (uploadEndReported)
            return;
    }
    // Waits for the worker: no listener call comes after it.
    CancelCurrent();
    {
        std::lock_guard guard(pendingLock);
        if (uploadEndReported)
            return;
        // Not a failure: no error is shown and no wait grows. The picture goes again in its
        // turn, from its start (or, sent in pieces, from the last piece the service kept).
        sendingInPieces = false;
        pictures->ReturnCurrentLocked();
        progressName.clear();
        progressPercent = -1;
        progressText.clear();
    }
    currentUpload.reset();
    currentResumable.reset();
    uploadRunning = false;
    if (sendingKey != nullptr && pictures->HasKey(sendingKey))
        window->setListEntryState(sendingKey, {});
    sendingKey = nullptr;
    sendingPercent = -1;
    pictures->CheckHeldBack(uploadRunning);
    if (pictures->HasReady()) {
        SetWaiting(HoldingReason());
        return;
    }
    window->setProgressText(resourceText(IDS_PUBLISHING_PROGRESS) +
                            resourceText(IDS_PROGRESS_NONE));
    UpdateState();
}

void PublishingController::SetWaiting(Waiting reason) {
    if (waiting == reason)
        return;
    waiting = reason;
    // The progress line gives the count waiting with the reason.
    UpdateState();
}

void PublishingController::OnRetryTimer() {
    ContinuePublishing();
}

void PublishingController::OnHeldBackReleased() {
    // An upload under way, or the pause after an error, goes on by itself and takes them.
    if (!uploadRunning && !timer1->isActive())
        ContinuePublishing();
    UpdateState();
}

void PublishingController::OnPathMoved(const std::u16string& old, const std::u16string& moved) {
    pictures->Move(old, moved);
    UpdateState();
}

void PublishingController::OnPathGone(const std::u16string& path) {
    pictures->OnPathGone(path, uploadRunning);
    UpdateState();
}

void PublishingController::OnPictureWritten(const std::u16string& path) {
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    if (pictures->WrittenWhileQueued(path, file, uploadRunning))
        return;
    // The worker may have published it a moment ago without the screen knowing yet.
    OnDisplayChanged();
    if (pictures->WrittenSincePublished(path, file, Now()))
        Enqueue(path);
}

std::chrono::steady_clock::time_point PublishingController::Now() const {
    return options.clock();
}

std::chrono::system_clock::time_point PublishingController::WallNow() const {
    return options.wallClock();
}

std::int64_t PublishingController::WallNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
        .count();
}

void PublishingController::UpdateState() {
    using Activity = PublishingState::Activity;
    using Reason = PublishingState::Reason;
    bool rejected = false;
    {
        std::lock_guard guard(pendingLock);
        rejected = accountRejected;
    }
    PublishingState next;
    next.waiting = pictures->Count();
    next.unreachable = lastUnreachable;
    next.lastError = lastError;
    if (uploadRunning && !rejected) {
        next.activity = Activity::Sending;
    } else if (next.waiting != 0) {
        next.activity = Activity::Waiting;
        if (rejected || signInNeeded) {
            next.reason = Reason::SignIn;
        } else if (waiting == Waiting::ForResume) {
            next.reason = Reason::PausedByUser;
        } else if (waiting == Waiting::ForUnmeteredConnection) {
            next.reason = Reason::Unmetered;
        } else if (timer1->isActive()) {
            next.reason = Reason::Paused;
            next.nextTry = pauseEnds;
        } else if (retryTimer->isActive()) {
            next.reason = Reason::Retrying;
            next.nextTry = retryEnds;
        } else if (connection.GetState() != ConnState::Connected && pictures->HasReady()) {
            if (connection.GetState() == ConnState::Pending)
                next.activity = Activity::Connecting;
            next.reason = Reason::Connection;
        }
    }
    if (next != state) {
        state = next;
        window->showPublishingState(state);
    }
    // While pictures wait and none is sent, the progress line says how many and why.
    const QString line = WaitingLine(state);
    if (line == waitingLine)
        return;
    // Once an upload starts, its own progress follows.
    window->setProgressText(line.isEmpty() ? resourceText(IDS_PUBLISHING_PROGRESS) +
                                                 resourceText(IDS_PROGRESS_NONE)
                                           : line);
    waitingLine = line;
}

void PublishingController::SetOnline(bool online) {
    SetStatusWord(online ? IDS_STATUS_ONLINE : IDS_STATUS_IDLE);
    if (!online)
        return;
    // A new connection: what made the last attempts fail may have gone with the old one, and
    // the service it reaches may offer other uploads.
    retryDelay = firstRetryDelay;
    {
        std::lock_guard guard(pendingLock);
        resumableOffer.reset();
    }
    retryTimer->stop();
    StartUpload();
    UpdateState();
}

std::u16string PublishingController::TakePendingMessage() {
    std::lock_guard guard(pendingLock);
    std::u16string message;
    message.swap(pendingMessage);
    return message;
}

void PublishingController::OnRegistrationChecked(bool signedIn) {
    bool rejected = false;
    {
        std::lock_guard guard(pendingLock);
        rejected = std::exchange(accountRejected, false);
    }
    if (rejected) {
        // The rejected request handed its text over as its last act: dropping it only waits
        // for its worker to return.
        currentUpload.reset();
        currentResumable.reset();
        uploadRunning = false;
        // Never sent again, even while the settings cannot be read.
        knownCredentials.reset();
    }
    if (!signedIn) {
        // Without an account nothing can be sent; the queue waits for a sign-in.
        signInNeeded = true;
        if (rejected)
            StopPublishing();
        UpdateState();
        return;
    }
    signInNeeded = false;
    retryDelay = firstRetryDelay;
    ContinuePublishing();
}

void PublishingController::OnConnectionNotify(std::uint32_t type, std::intptr_t) {
    switch (type) {
    case NotifyWaiting:
        SetStatusWord(IDS_STATUS_WAITING);
        break;
    case NotifyConnected:
        SetOnline(true);
        break;
    case NotifyFailed:
    case NotifyDisconnected:
        SetOnline(false);
        break;
    default:
        // NotifyTrace carries a diagnostic line; nothing else is known.
        break;
    }
    UpdateState();
}

void PublishingController::OnUploadDone(std::int32_t status) {
    std::optional<http::CertificateDetails> refused;
    if (status == -1 && (currentUpload != nullptr || currentResumable != nullptr)) {
        // The worker posted its end as its last act: joining it returns at once, and then its
        // transport outcome may be read here.
        CancelCurrent();
        if (http::isCertificateError(CurrentResult())) {
            refused = CurrentCertificate();
            // The question says it all: no message box on top of it.
            std::lock_guard guard(pendingLock);
            pendingMessage.clear();
        }
    }
    uploadRunning = false;
    {
        // A piece that got through shows the way is open again: the wait starts short.
        std::lock_guard guard(pendingLock);
        if (std::exchange(pieceGotThrough, false))
            retryDelay = firstRetryDelay;
    }
    if (status == 0)
        retryDelay = firstRetryDelay;
    lastUploadFailed = status != 0;
    // No status at all: the service could not be reached, or did not answer as a service does.
    lastUnreachable = status == -1;
    {
        std::lock_guard guard(pendingLock);
        lastError = status == 0 ? std::u16string() : finishedError;
    }
    if (sendingKey != nullptr && pictures->HasKey(sendingKey))
        window->setListEntryState(sendingKey, {});
    sendingKey = nullptr;
    sendingPercent = -1;
    if (const auto refused = pictures->TakeRefused())
        window->setListEntryState(refused->listKey,
                                  {PictureState::Kind::Refused, 0, {}, refused->error});
    pictures->CheckHeldBack(uploadRunning);
    if (refused) {
        OnCertificateRefused(*refused);
        return;
    }
    ContinuePublishing();
}

void PublishingController::OnCertificateRefused(const http::CertificateDetails& certificate) {
    // The request has ended: nothing waits on the answer. The connection goes before the
    // question, whose event loop may bring a new picture; that one waits for the answer.
    retryTimer->stop();
    StopPublishing();
    UpdateState();
    if (certificate.problem == http::CertificateProblem::Changed)
        window->notifyCertificateChanged(
            QString::fromStdString(http::certificateProblemSentence(certificate)));
    askingTrust = true;
    const bool trusted = AskToTrustCertificate(window->messageBoxParent(), certificate);
    askingTrust = false;
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    if (trusted && address && settings->setTrustedCertificate(*address, certificate.fingerprint)) {
        // Tried again at once, as if it had not failed.
        lastUploadFailed = false;
        pictures->TakeFailed();
        retryDelay = firstRetryDelay;
    }
    // Not trusted, the picture waits as after any failed exchange, and the certificate is
    // asked about again at the next try.
    ContinuePublishing();
}

void PublishingController::OnNewPicture(const char16_t* path) {
    // A picture queued already is not asked about again (a scan may find one the watcher saw).
    if (mode == Manual || path == nullptr || pictures->Contains(path))
        return;
    if (mode == AskMe) {
        // Kept until answered: a question still open when the program stops is asked again.
        stored->Ask(path, IdentityOf(path).value_or(queue::FileIdentity{}));
        window->askToPublish(path);
    } else {
        Enqueue(path);
    }
}

void PublishingController::OnAskAnswer(bool yes, const char16_t* path) {
    if (path == nullptr)
        return;
    if (yes) {
        stored->Accept(path);
        Enqueue(path);
    } else {
        // Declined: no later scan offers it again.
        stored->Decline(path, IdentityOf(path));
    }
}

void PublishingController::OnTimer() {
    timer1->stop();
    ContinuePublishing();
}

void PublishingController::NextFile(const std::string& currentPath, std::string& nextPath) {
    bool post = false;
    {
        std::lock_guard guard(pendingLock);
        if (!currentPath.empty()) {
            if (auto published = pictures->SettleCurrentLocked()) {
                publishedEntries.push_back(std::move(*published));
                post = DisplayChangeNeeded();
            }
        }
        nextPath = WideToUtf8(pictures->TakeNextLocked());
    }
    if (post)
        relay.post(MSG_DISPLAY_CHANGED, 0, 0);
}

void PublishingController::OnFileNotSent(const std::string&, const std::u16string& reason) {
    std::lock_guard guard(pendingLock);
    pictures->HoldBackCurrentLocked(reason);
}

void PublishingController::OnUploadProgress(const std::string& fileName, std::int32_t percent) {
    bool post = false;
    {
        std::lock_guard guard(pendingLock);
        // Reported for every 4,096-byte piece: on a fast network hundreds of thousands a
        // second, nearly all of them showing the same line.
        if (percent == progressPercent && fileName == progressName)
            return;
        progressName = fileName;
        progressPercent = percent;
        progressText = resourceText(IDS_PUBLISHING_PROGRESS) + displayName(fileName) +
                       QStringLiteral(" (") + QString::number(percent) + QStringLiteral("%)");
        post = DisplayChangeNeeded();
    }
    if (post)
        relay.post(MSG_DISPLAY_CHANGED, 0, 0);
}

void PublishingController::OnUploadFinished(std::int32_t status, const std::u16string& errorText) {
    bool post = false;
    {
        std::lock_guard guard(pendingLock);
        // Sent in pieces, the status is the service's HTTP status: one of trouble on its side
        // (5xx, or too many requests), or of a piece of an earlier try still arriving there
        // (409), is a failed try like no answer at all, and the upload is kept.
        bool transient = false;
        if (std::exchange(sendingInPieces, false)) {
            transient = status >= 500 || status == 429 || status == 409;
            if (status == 0) {
                // Stored whole: it leaves the queue, as NextFile takes a published one off.
                if (auto published = pictures->SettleCurrentLocked())
                    publishedEntries.push_back(std::move(*published));
            } else if (status > 0 && !transient) {
                // Refused: the service does not keep it, and a later try begins anew.
                pictures->SetResumeLocked({});
            }
            currentResume = {};
        }
        // A rejected account (status 2) is no fault of the picture's.
        // Any status the service gave other than these refuses the picture itself.
        const bool failed = status != 0 && status != 2;
        pictures->FinishCurrentLocked(failed, failed && status != -1 && !transient, errorText);
        finishedError = errorText;
        progressText = resourceText(IDS_PUBLISHING_PROGRESS) + resourceText(IDS_PROGRESS_NONE);
        progressName.clear();
        progressPercent = -1;
        post = DisplayChangeNeeded();
        uploadEndReported = true;
        // A rejected account (status 2): the request goes on to wipe the account and hands
        // the text to the prompt, whose outcome drops the request. Until then it is held, so
        // that nothing more is sent with the refused account.
        if (status == 2)
            accountRejected = true;
        else
            pendingMessage = errorText;
    }
    if (post)
        relay.post(MSG_DISPLAY_CHANGED, 0, 0);
    if (status != 2)
        relay.post(MSG_UPLOAD_DONE, status, 0);
}

void PublishingController::OnUploadCreated(const std::string& url) {
    std::lock_guard guard(pendingLock);
    currentResume.url = url;
    currentResume.offset = 0;
    pictures->SetResumeLocked(currentResume);
}

void PublishingController::OnPieceSent(std::uint64_t offset, std::uint64_t) {
    std::lock_guard guard(pendingLock);
    currentResume.offset = static_cast<std::int64_t>(offset);
    pictures->SetResumeLocked(currentResume);
    pieceGotThrough = true;
}

void PublishingController::OnUploadGone() {
    std::lock_guard guard(pendingLock);
    currentResume.url.clear();
    currentResume.offset = 0;
    pictures->SetResumeLocked({});
}

bool PublishingController::DisplayChangeNeeded() {
    if (displayChangePosted)
        return false;
    displayChangePosted = true;
    return true;
}

void PublishingController::OnDisplayChanged() {
    QString progress;
    std::vector<PendingPictures::Published> published;
    std::int32_t percent = -1;
    {
        std::lock_guard guard(pendingLock);
        progress.swap(progressText);
        published.swap(publishedEntries);
        percent = progressPercent;
        displayChangePosted = false;
    }
    const auto now = Now();
    for (const PendingPictures::Published& picture : published) {
        if (picture.listKey == sendingKey)
            sendingKey = nullptr;
        window->markPublished(picture.listKey, WallNow());
        pictures->NotePublished(picture, now);
    }
    if (!progress.isEmpty()) {
        window->setProgressText(progress);
        waitingLine.clear();
    }
    if (uploadRunning && percent >= 0) {
        const PublishingWindow::ListKey key = pictures->SendingKey();
        if (key != sendingKey && sendingKey != nullptr && pictures->HasKey(sendingKey))
            window->setListEntryState(sendingKey, {});
        if (key != nullptr && (key != sendingKey || percent != sendingPercent))
            window->setListEntryState(key, {PictureState::Kind::Sending, percent, {}, {}});
        sendingKey = key;
        sendingPercent = percent;
    }
    UpdateState();
}

void PublishingController::SetStatusWord(unsigned word) {
    window->setStatusText(resourceText(IDS_PUBLISHING_STATUS) + resourceText(word));
}

void PublishingController::OnWatcherProblem(const std::u16string& text) {
    window->notifyProblem(QString::fromStdU16String(text));
    ShowMessageBox(window->messageBoxParent(), QString::fromStdU16String(text), MessageIcon::Error);
}

bool PublishingController::event(QEvent* event) {
    auto* message = dynamic_cast<ProgramEvent*>(event);
    if (message == nullptr)
        return QObject::event(event);
    const auto path = reinterpret_cast<const char16_t*>(message->second());
    switch (message->message()) {
    case MSG_CONNECTION:
        OnConnectionNotify(static_cast<std::uint32_t>(message->first()), message->second());
        return true;
    case MSG_UPLOAD_DONE:
        OnUploadDone(static_cast<std::int32_t>(message->first()));
        return true;
    case MSG_NEW_PICTURE:
        OnNewPicture(path);
        return true;
    case MSG_ASK_ANSWER:
        OnAskAnswer(message->first() != 0, path);
        return true;
    case MSG_DISPLAY_CHANGED:
        OnDisplayChanged();
        return true;
    case MSG_RESUMABLE_DECLINED:
        OnResumableDeclined();
        return true;
    case MSG_PATH_MOVED:
        if (message->first() != 0 && path != nullptr)
            OnPathMoved(reinterpret_cast<const char16_t*>(message->first()), path);
        return true;
    case MSG_PATH_GONE:
        if (path != nullptr)
            OnPathGone(path);
        return true;
    case MSG_PICTURE_WRITTEN:
        if (path != nullptr)
            OnPictureWritten(path);
        return true;
    case MSG_WATCHER_PROBLEM:
        if (path != nullptr)
            OnWatcherProblem(path);
        return true;
    default:
        return QObject::event(event);
    }
}
