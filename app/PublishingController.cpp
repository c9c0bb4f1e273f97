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
#include <utility>

namespace {

// The worker has changed what the status display shows (the progress line, or a published
// picture's list entry). The controller posts it to itself through its relay.
constexpr std::uint32_t MSG_DISPLAY_CHANGED = 0x470;
// The service offers no resumable uploads: the picture handed to one goes the usual way.
constexpr std::uint32_t MSG_RESUMABLE_DECLINED = 0x471;

using publishing::Event;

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

QString noProgress() {
    return resourceText(IDS_PUBLISHING_PROGRESS) + resourceText(IDS_PROGRESS_NONE);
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
    wakeTimer = this->options.timers([this] { OnTimer(); });
    if (!this->options.clock)
        this->options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!this->options.wallClock)
        this->options.wallClock = [] { return std::chrono::system_clock::now(); };
    connection.SetProxyOption(true);
    connections->onMeteredChanged(this, [this] {
        Apply(Event::Kind::MeteredChanged, !publishOverMetered && connections->isMetered());
    });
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

void PublishingController::Apply(publishing::Event::Kind kind, bool flag) {
    Event event;
    event.kind = kind;
    event.flag = flag;
    Apply(event);
}

publishing::Facts PublishingController::CurrentFacts() {
    publishing::Facts facts;
    facts.waiting = pictures->Count() != 0;
    facts.ready = pictures->HasReady();
    switch (connection.GetState()) {
    case ConnState::Connected:
        facts.connection = publishing::Connection::Up;
        break;
    case ConnState::Pending:
        facts.connection = publishing::Connection::Asked;
        break;
    case ConnState::Idle:
        facts.connection = publishing::Connection::Down;
        break;
    }
    return facts;
}

void PublishingController::Apply(const publishing::Event& event) {
    const publishing::Step step = publishing::Decide(policy, event, CurrentFacts(), Now());
    policy = step.state;
    const publishing::Decision& decision = step.decision;
    if (decision.cancel)
        StopForHold();
    if (decision.wakeAt)
        wakeTimer->start(
            std::max(std::chrono::ceil<std::chrono::milliseconds>(*decision.wakeAt - Now()),
                     std::chrono::milliseconds(0)));
    else
        wakeTimer->stop();
    if (decision.release)
        Release();
    if (decision.connect)
        Connect();
    // An upload stopped for a hold whose end was already on its way is still the one under way:
    // its end decides what follows.
    if (decision.start && currentUpload == nullptr && currentResumable == nullptr) {
        const Started started = StartUpload();
        if (started != Started::Yes) {
            Event refused;
            refused.kind = Event::Kind::StartRefused;
            refused.noAccount = started == Started::NoAccount;
            refused.badAddress = started == Started::BadAddress;
            Apply(refused);
            return;
        }
    }
    UpdateState();
    // Last: the question runs an event loop of its own, in which more events may come.
    if (decision.askTrust)
        AskTrust();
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
        // The first picture was waiting to be tried again when the program stopped: it waits
        // out the rest, so that restarts do not hammer a service that keeps failing. A clock
        // set back since is no reason to wait longer than the longest wait of all.
        Event left;
        left.kind = Event::Kind::WaitLeft;
        if (prepared.firstNextAttemptMs > WallNowMs())
            left.wait =
                std::min(std::chrono::milliseconds(prepared.firstNextAttemptMs - WallNowMs()),
                         longestRetryDelay);
        Apply(left);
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
    NoticeAccountStoredElsewhere();
    Apply(Event::Kind::QueueChanged);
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
    // Outside pendingLock: the request takes its own lock, and the worker holds that one when
    // it asks for pendingLock.
    if (skip)
        currentUpload->SkipCurrentFile();
    if (abandon) {
        AbandonResumable();
        return;
    }
    if (!resumeUrl.empty()) {
        // Sent in part by an earlier try: what the service holds of it goes too.
        bool noAccount = false;
        const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
        const std::optional<Credentials> credentials = ReadCredentials(noAccount);
        if (address && credentials) {
            if (auto upload = MakeResumableUpload(UploadOptions(*address), *credentials)) {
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
    }
    Apply(Event::Kind::QueueChanged);
}

void PublishingController::Connect() {
    if (connection.GetState() != ConnState::Idle)
        return;
    // The request names the address's own scheme; an address without one is http.
    const QString address = QString::fromStdU16String(defaultServiceHost());
    connection.Connect(
        address.contains(QStringLiteral("://")) ? address : QStringLiteral("http://") + address,
        this, MSG_CONNECTION);
}

void PublishingController::Release() {
    const bool held = connection.GetState() != ConnState::Idle;
    connection.Release();
    if (held)
        SetStatusWord(IDS_STATUS_IDLE);
}

std::optional<PublishingController::Credentials>
PublishingController::ReadCredentials(bool& noAccount) {
    // Values written by other stores (the registration dialog, lumivista-publish) count.
    settings->reload();
    Credentials credentials{settings->getValue(u"appPath"), settings->getValue(u"account"),
                            settings->getValue(u"password"), settings->getValue(u"tid")};
    if (settings->readable()) {
        // Only a hive that could be read says whether there is an account.
        knownCredentials =
            credentials.terminalId.empty() ? std::nullopt : std::optional<Credentials>(credentials);
        noAccount = !knownCredentials.has_value();
        return knownCredentials;
    }
    // Busy or damaged for the moment: the account has not gone for that.
    noAccount = false;
    return knownCredentials;
}

RequestOptions PublishingController::UploadOptions(const ServiceAddress& address) {
    RequestOptions requestOptions = options.request;
    requestOptions.hive = settings->hivePath();
    requestOptions.connection.tls = TlsOptionsFor(address, *settings);
    requestOptions.accountRejected = prompt.handler();
    return requestOptions;
}

PublishingController::Started PublishingController::StartUpload() {
    bool noAccount = false;
    const std::optional<Credentials> credentials = ReadCredentials(noAccount);
    if (!credentials)
        return noAccount ? Started::NoAccount : Started::Failed;
    // The host and port come from the service address, the base path from the account's
    // registration, as for lumivista-publish.
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    if (!address)
        return Started::BadAddress;
    RequestOptions requestOptions = UploadOptions(*address);
    {
        // Before the worker exists, which may report its end at once.
        std::lock_guard guard(pendingLock);
        uploadEndReported = false;
        fileNotSent = false;
        pieceGotThrough = false;
    }
    // Each request carries one file: a large one goes alone, in pieces, where that is offered.
    if (GoesInPieces(pictures->PeekNext()))
        return StartResumable(MakeResumableUpload(requestOptions, *credentials)) ? Started::Yes
                                                                                 : Started::Failed;
    currentUpload = std::make_unique<CUploadRequest>(
        Utf8ToWide(address->host), address->port, credentials->appPath, std::move(requestOptions));
    currentUpload->SetCredentials(WideToUtf8(credentials->account),
                                  WideToUtf8(credentials->password),
                                  WideToUtf8(credentials->terminalId));
    if (!currentUpload->Start(this)) {
        currentUpload.reset();
        return Started::Failed;
    }
    return Started::Yes;
}

void PublishingController::NoticeAccountStoredElsewhere() {
    if (policy.signedIn)
        return;
    {
        std::lock_guard guard(pendingLock);
        if (accountRejected)
            return; // the prompt is still on its way
    }
    bool noAccount = false;
    if (ReadCredentials(noAccount))
        Apply(Event::Kind::SignedIn, true);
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

std::unique_ptr<CResumableUpload>
PublishingController::MakeResumableUpload(const RequestOptions& requestOptions,
                                          const Credentials& credentials) {
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    if (!address || credentials.terminalId.empty())
        return nullptr;
    auto upload = std::make_unique<CResumableUpload>(Utf8ToWide(address->host), address->port,
                                                     credentials.appPath, requestOptions);
    upload->SetCredentials(WideToUtf8(credentials.account), WideToUtf8(credentials.password),
                           WideToUtf8(credentials.terminalId));
    return upload;
}

bool PublishingController::StartResumable(std::unique_ptr<CResumableUpload> upload) {
    if (upload == nullptr)
        return false;
    auto [path, resume] = pictures->TakeNextResumable();
    if (path.empty())
        return false;
    // An upload kept from an earlier try holds the file's bytes as they were when it was made:
    // a file written since starts again with a new one.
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
    if (!policy.uploading || currentResumable == nullptr)
        return;
    currentResumable.reset();
    // Not a failure: the next upload is started as the usual exchange.
    Apply(Event::Kind::UploadStopped);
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
    window->setProgressText(noProgress());
    waitingLine.clear();
    Apply(Event::Kind::UploadStopped);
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

http::CertificateDetails PublishingController::CurrentCertificate() const {
    if (currentResumable != nullptr)
        return currentResumable->Upload().Certificate();
    return currentUpload != nullptr ? currentUpload->Certificate() : http::CertificateDetails{};
}

void PublishingController::DropCurrent() {
    currentUpload.reset();
    currentResumable.reset();
    if (sendingKey != nullptr && pictures->HasKey(sendingKey))
        window->setListEntryState(sendingKey, {});
    sendingKey = nullptr;
    sendingPercent = -1;
}

void PublishingController::StopForHold() {
    {
        std::lock_guard guard(pendingLock);
        // Its end is on its way to OnUploadDone, which sees the hold.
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
        uploadEndReported = true;
        sendingInPieces = false;
        pictures->ReturnCurrentLocked();
        progressName.clear();
        progressPercent = -1;
        progressText.clear();
    }
    DropCurrent();
    pictures->CheckHeldBack(false);
    window->setProgressText(noProgress());
    waitingLine.clear();
}

void PublishingController::SetPublishOverMetered(bool allowed) {
    publishOverMetered = allowed;
    Apply(Event::Kind::MeteredChanged, !publishOverMetered && connections->isMetered());
}

void PublishingController::SetPaused(bool pause) {
    if (policy.paused == pause)
        return;
    Apply(Event::Kind::PauseChanged, pause);
}

PublishingController::Waiting PublishingController::GetWaiting() const {
    if (!pictures->HasReady())
        return Waiting::Nothing;
    switch (policy.hold) {
    case publishing::Hold::PausedByUser:
        return Waiting::ForResume;
    case publishing::Hold::Metered:
        return Waiting::ForUnmeteredConnection;
    default:
        return Waiting::Nothing;
    }
}

void PublishingController::OnTimer() {
    NoticeAccountStoredElsewhere();
    Apply(Event::Kind::Timer);
}

void PublishingController::OnHeldBackReleased() {
    Apply(Event::Kind::QueueChanged);
}

void PublishingController::OnPathMoved(const std::u16string& old, const std::u16string& moved) {
    pictures->Move(old, moved);
    UpdateState();
}

void PublishingController::OnPathGone(const std::u16string& path) {
    pictures->OnPathGone(path, policy.uploading);
    Apply(Event::Kind::QueueChanged);
}

void PublishingController::OnPictureWritten(const std::u16string& path) {
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    if (pictures->WrittenWhileQueued(path, file, policy.uploading)) {
        // A picture refused for good that was written again goes again.
        Apply(Event::Kind::QueueChanged);
        return;
    }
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
    using publishing::Phase;
    PublishingState next;
    next.waiting = pictures->Count();
    next.videos = pictures->Videos();
    if (next.waiting == 0)
        errorShownFor.clear();
    next.unreachable = lastUnreachable;
    next.lastError = lastError;
    const auto nextTry = [&] {
        return policy.deadline
                   ? std::optional(WallNow() +
                                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       *policy.deadline - Now()))
                   : std::nullopt;
    };
    if (policy.phase == Phase::Sending) {
        next.activity = Activity::Sending;
    } else if (next.waiting != 0) {
        next.activity = Activity::Waiting;
        switch (policy.phase) {
        case Phase::SignedOut:
            next.reason = Reason::SignIn;
            break;
        case Phase::AskingTrust:
            next.reason = Reason::TrustAnswer;
            break;
        case Phase::Held:
            next.reason = policy.hold == publishing::Hold::PausedByUser ? Reason::PausedByUser
                          : policy.hold == publishing::Hold::Metered    ? Reason::Unmetered
                                                                        : Reason::Untrusted;
            break;
        case Phase::ErrorPause:
            next.reason = Reason::Paused;
            next.nextTry = nextTry();
            break;
        case Phase::RetryWait:
            next.reason = Reason::Retrying;
            next.nextTry = nextTry();
            break;
        case Phase::Connecting:
            next.activity = connection.GetState() == ConnState::Pending ? Activity::Connecting
                                                                        : Activity::Waiting;
            next.reason = Reason::Connection;
            break;
        case Phase::Idle:
        case Phase::Sending:
            break;
        }
        if (next.reason == Reason::TrustAnswer || next.reason == Reason::Untrusted) {
            if (const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost())))
                next.host = address->host + ":" + std::to_string(address->port);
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
    window->setProgressText(line.isEmpty() ? noProgress() : line);
    waitingLine = line;
}

void PublishingController::SetOnline(bool online) {
    SetStatusWord(online ? IDS_STATUS_ONLINE : IDS_STATUS_IDLE);
    if (online) {
        // A new connection: the service it reaches may offer other uploads.
        std::lock_guard guard(pendingLock);
        resumableOffer.reset();
    }
    Apply(online ? Event::Kind::ConnectionUp : Event::Kind::ConnectionDown);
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
        CancelCurrent();
        {
            std::lock_guard guard(pendingLock);
            sendingInPieces = false;
            currentResume = {};
        }
        DropCurrent();
        // Never sent again, even while the settings cannot be read.
        knownCredentials.reset();
        // Signed in again already, the upload simply ended: the connection is kept for the
        // picture, which goes again with the new account.
        Event ended;
        ended.kind = signedIn ? Event::Kind::UploadStopped : Event::Kind::UploadEnded;
        ended.verdict.outcome = UploadOutcome::AccountRefused;
        Apply(ended);
    }
    Apply(Event::Kind::SignedIn, signedIn);
}

bool PublishingController::TryAgain(const std::u16string& path) {
    if (!pictures->TryAgain(path))
        return false;
    if (const auto key = pictures->KeyOf(path))
        window->setListEntryState(*key, {});
    Apply(Event::Kind::QueueChanged);
    return true;
}

void PublishingController::ReviewCertificate() {
    Apply(Event::Kind::ReviewTrust);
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

UploadVerdict PublishingController::ClassifyLocked(std::int32_t status) const {
    UploadReport report;
    report.status = status;
    report.fileNotSent = fileNotSent;
    if (sendingInPieces && currentResumable != nullptr) {
        const CResumableUpload& upload = currentResumable->Upload();
        report.path = UploadReport::Path::Resumable;
        report.transportError = upload.Result();
        report.retryNo = upload.RefusedForGood();
        report.retryAfter = upload.RetryAfter();
    } else if (currentUpload != nullptr) {
        report.transportError = currentUpload->Result();
        report.retryNo = currentUpload->RetryNo();
        report.retryAfter = currentUpload->RetryAfter();
    }
    return ClassifyUpload(report);
}

void PublishingController::OnUploadDone(std::int32_t status) {
    UploadVerdict verdict;
    bool bytesThrough = false;
    {
        std::lock_guard guard(pendingLock);
        // Stopped meanwhile for a hold: that stop dealt with it.
        if (currentUpload == nullptr && currentResumable == nullptr)
            return;
        verdict = endedVerdict;
        bytesThrough =
            std::exchange(pieceGotThrough, false) || verdict.outcome == UploadOutcome::Published;
    }
    // The worker posted its end as its last act: joining it returns at once, and then its
    // transport outcome may be read here.
    CancelCurrent();
    if (verdict.outcome == UploadOutcome::CertificateRefused) {
        refusedCertificate = CurrentCertificate();
        // The question says it all: no message box on top of it.
        std::lock_guard guard(pendingLock);
        pendingMessage.clear();
    }
    // No status at all: the service could not be reached, or did not answer as a service does.
    lastUnreachable = status == -1 && verdict.outcome == UploadOutcome::Retry;
    {
        std::lock_guard guard(pendingLock);
        lastError = verdict.outcome == UploadOutcome::Published ? std::u16string() : finishedError;
    }
    DropCurrent();
    if (const auto refused = pictures->TakeRefused())
        window->setListEntryState(
            refused->listKey,
            {verdict.final ? PictureState::Kind::RefusedForGood : PictureState::Kind::Refused,
             0,
             {},
             refused->error});
    pictures->CheckHeldBack(false);

    // An error in front of the user is shown once per picture, and pauses the queue; in the
    // background it waits for the window (TakePendingMessage), and the queue goes on.
    const std::int64_t failedPicture = pictures->TakeFailed();
    std::u16string message;
    if (window->isActive()) {
        message = TakePendingMessage();
        if (!message.empty() && failedPicture != 0 && !errorShownFor.insert(failedPicture).second)
            message.clear();
    }
    Event ended;
    ended.kind = Event::Kind::UploadEnded;
    ended.verdict = verdict;
    ended.bytesThrough = bytesThrough;
    ended.errorShown = !message.empty();
    Apply(ended);
    if (failedPicture != 0 && policy.deadline)
        stored->SetNextAttempt(failedPicture,
                               WallNowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 *policy.deadline - Now())
                                                 .count());
    if (!message.empty())
        ShowMessageBox(window->messageBoxParent(), QString::fromStdU16String(message),
                       MessageIcon::Error);
}

void PublishingController::AskTrust() {
    if (!refusedCertificate) {
        Apply(Event::Kind::TrustAnswered, false);
        return;
    }
    const http::CertificateDetails certificate = *refusedCertificate;
    if (certificate.problem == http::CertificateProblem::Changed)
        window->notifyCertificateChanged(
            QString::fromStdString(http::certificateProblemSentence(certificate)));
    const bool trusted = AskToTrustCertificate(window->messageBoxParent(), certificate);
    refusedCertificate.reset();
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    const bool stored =
        trusted && address && settings->setTrustedCertificate(*address, certificate.fingerprint);
    // Declined, publishing to the service is held until the user asks to see it again.
    Apply(Event::Kind::TrustAnswered, stored);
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
    fileNotSent = true;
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

void PublishingController::OnPreparing(const std::string& fileName, std::int32_t percent) {
    bool post = false;
    {
        std::lock_guard guard(pendingLock);
        if (percent == preparingPercent && fileName == progressName)
            return;
        progressName = fileName;
        preparingPercent = percent;
        progressText = resourceText(IDS_PUBLISHING_PROGRESS) +
                       resourceText(IDS_PREPARING).arg(displayName(fileName)).arg(percent);
        post = DisplayChangeNeeded();
    }
    if (post)
        relay.post(MSG_DISPLAY_CHANGED, 0, 0);
}

void PublishingController::OnUploadFinished(std::int32_t status, const std::u16string& errorText) {
    bool post = false;
    {
        std::lock_guard guard(pendingLock);
        const UploadVerdict verdict = ClassifyLocked(status);
        endedVerdict = verdict;
        if (std::exchange(sendingInPieces, false)) {
            if (verdict.outcome == UploadOutcome::Published) {
                // Stored whole: it leaves the queue, as NextFile takes a published one off.
                if (auto published = pictures->SettleCurrentLocked())
                    publishedEntries.push_back(std::move(*published));
            } else if (verdict.outcome == UploadOutcome::Refused) {
                // Refused: the service does not keep it, and a later try begins anew.
                pictures->SetResumeLocked({});
            }
            currentResume = {};
        }
        const bool refused = verdict.outcome == UploadOutcome::Refused;
        // A rejected account or an untrusted certificate is no fault of the picture's.
        const bool failed = verdict.outcome != UploadOutcome::Published &&
                            verdict.outcome != UploadOutcome::AccountRefused;
        pictures->FinishCurrentLocked(failed, refused, errorText, refused && verdict.final);
        finishedError = errorText;
        progressText = noProgress();
        progressName.clear();
        progressPercent = -1;
        post = DisplayChangeNeeded();
        uploadEndReported = true;
        // A rejected account (status 2): the request goes on to wipe the account and hands
        // the text to the prompt, whose outcome drops the request. Until then it is held, so
        // that nothing more is sent with the refused account.
        if (verdict.outcome == UploadOutcome::AccountRefused)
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
    // Kept with the file as it was when the try began: the upload holds those bytes alone.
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
    if (policy.uploading && percent >= 0) {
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
