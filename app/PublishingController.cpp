#include "PublishingController.h"

#include "CTrustCertificateDlg.h"
#include "MessageBoxes.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "PublishingStateText.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "ServiceTls.h"
#include "SingleShotTimer.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <QMetaObject>
#include <algorithm>
#include <utility>

namespace {

// The upload has shown new progress; the controller posts it to itself through its relay.
constexpr std::uint32_t MSG_DISPLAY_CHANGED = 0x470;

using publishing::Event;
using publishing::UploadSession;

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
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
        this->options.watchedTree, &CPictureWatcher::IsWatchedName);
    pictures = std::make_unique<PendingPictures>(window, *stored, this->options.timers,
                                                 [this] { OnHeldBackReleased(); });
    RequestOptions base = this->options.request;
    base.accountRejected = prompt.handler();
    maker = std::make_unique<publishing::UploadMaker>(*settings, std::move(base));
}

PublishingController::~PublishingController() {
    current.reset();
    maker.reset();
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
    if (decision.start && current == nullptr) {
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
                           .arg(DisplayName(result.file), DisplayName(result.reason)),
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
    if (*key == sendingKey)
        sendingKey = nullptr;
    window->removeListEntry(*key);
    if (sending && current != nullptr) {
        if (current->InPieces()) {
            AbandonResumable();
            return;
        }
        current->SkipFile();
    }
    // Sent in part by an earlier try: what the service holds of it goes too.
    if (!resumeUrl.empty())
        maker->Delete(WideToUtf8(path), resumeUrl, resumableOffer);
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

PublishingController::Started PublishingController::StartUpload() {
    // Each upload carries one file: a large one goes in pieces, where that is offered.
    const std::u16string next = pictures->PeekNext();
    publishing::UploadMaker::Made made =
        maker->Make(WideToUtf8(next), GoesInPieces(next), resumableOffer);
    switch (made.refusal) {
    case publishing::UploadMaker::Refusal::None:
        break;
    case publishing::UploadMaker::Refusal::NoAccount:
        return Started::NoAccount;
    case publishing::UploadMaker::Refusal::BadAddress:
        return Started::BadAddress;
    case publishing::UploadMaker::Refusal::Unreadable:
        return Started::Failed;
    }
    std::optional<UploadSession::Picture> picture = pictures->TakeNext();
    if (!picture)
        return Started::Failed;
    current = std::make_unique<UploadSession>(std::move(*picture), SessionHandlers(++sessions));
    const bool started = made.inPieces != nullptr ? current->Start(std::move(made.inPieces))
                                                  : current->Start(std::move(made.usual));
    if (!started) {
        current.reset();
        pictures->ReturnCurrent();
        return Started::Failed;
    }
    return Started::Yes;
}

UploadSession::Handlers PublishingController::SessionHandlers(std::intptr_t session) {
    UploadSession::Handlers handlers;
    handlers.progressed = [this] { relay.post(MSG_DISPLAY_CHANGED, 0, 0); };
    handlers.ended = [this, session](const UploadSession::End& end) {
        // A refused account: the request goes on to wipe it and hands its text to the prompt,
        // whose outcome (OnRegistrationChecked) ends the session. Until then nothing more is
        // sent with the refused account.
        if (end.verdict.outcome != UploadOutcome::AccountRefused)
            relay.post(MSG_UPLOAD_DONE, session, 0);
    };
    handlers.resumed = [this](std::int64_t sequence, const publishing::Resume& resume) {
        stored->SetResume(sequence, resume.url, resume.url.empty() ? 0 : resume.offset);
    };
    return handlers;
}

bool PublishingController::AccountRefusalPending() const {
    const std::optional<UploadSession::End> end =
        current != nullptr ? current->Ended() : std::nullopt;
    return end && end->verdict.outcome == UploadOutcome::AccountRefused;
}

void PublishingController::NoticeAccountStoredElsewhere() {
    // Not while the prompt for the refused account is on its way.
    if (policy.signedIn || AccountRefusalPending())
        return;
    if (maker->HasAccount())
        Apply(Event::Kind::SignedIn, true);
}

bool PublishingController::GoesInPieces(const std::u16string& path) {
    if (path.empty() || (resumableOffer && !resumableOffer->offered))
        return false;
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    return file && file->size >= 0 &&
           static_cast<std::uint64_t>(file->size) >= CResumableUpload::threshold;
}

void PublishingController::AbandonResumable() {
    // Its end is on its way to OnUploadDone: the file was stored whole, or the try failed and
    // the service drops what it holds when it expires.
    if (current->Ended())
        return;
    // Waits for the worker: no handler is called after it.
    current->Cancel();
    if (current->Ended())
        return;
    const std::string url = current->CurrentResume().url;
    KeepOffer();
    pictures->ReturnCurrent();
    std::unique_ptr<ResumableSend> send = current->TakeSend();
    DropCurrent();
    if (!url.empty() && send != nullptr)
        maker->Delete(std::move(send), url);
    window->setProgressText(NoProgressLine());
    waitingLine.clear();
    Apply(Event::Kind::UploadStopped);
}

void PublishingController::KeepOffer() {
    if (const auto offer = current->Offer())
        resumableOffer = offer;
}

void PublishingController::DropCurrent() {
    current.reset();
    if (sendingKey != nullptr && pictures->HasKey(sendingKey))
        window->setListEntryState(sendingKey, {});
    sendingKey = nullptr;
    sendingPercent = -1;
}

void PublishingController::StopForHold() {
    // Its end is on its way to OnUploadDone, which sees the hold.
    if (current == nullptr || current->Ended())
        return;
    // Waits for the worker: no handler is called after it.
    current->Cancel();
    if (current->Ended())
        return;
    // Not a failure: no error is shown and no wait grows. The picture goes again in its turn,
    // from its start (or, sent in pieces, from the last piece the service kept).
    KeepOffer();
    if (current->InPieces())
        pictures->SetResume(current->CurrentResume());
    pictures->ReturnCurrent();
    DropCurrent();
    pictures->CheckHeldBack(false);
    window->setProgressText(NoProgressLine());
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
    // Before the queue forgets where its upload in pieces stands: a piece that gets through
    // meanwhile must not write it down again.
    if (current != nullptr && pictures->IsSending(path))
        current->FileWritten(file ? publishing::FileState{file->size, file->modifiedNs}
                                  : publishing::FileState{});
    if (pictures->WrittenWhileQueued(path, file, policy.uploading)) {
        // A picture refused for good that was written again goes again.
        Apply(Event::Kind::QueueChanged);
        return;
    }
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
    publishing::QueueFacts queue;
    queue.waiting = pictures->Count();
    queue.videos = pictures->Videos();
    if (queue.waiting == 0)
        errorShownFor.clear();
    queue.unreachable = lastUnreachable;
    queue.lastError = lastError;
    queue.connectionAsked = connection.GetState() == ConnState::Pending;
    if (policy.phase == publishing::Phase::AskingTrust || policy.phase == publishing::Phase::Held) {
        if (const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost())))
            queue.host = address->host + ":" + std::to_string(address->port);
    }
    if (policy.deadline)
        queue.deadline =
            WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            *policy.deadline - Now());
    const PublishingState next = publishing::Describe(policy, queue);
    if (next != state) {
        state = next;
        window->showPublishingState(state);
    }
    // While pictures wait and none is sent, the progress line says how many and why.
    const QString line = WaitingLine(state);
    if (line == waitingLine)
        return;
    // Once an upload starts, its own progress follows.
    window->setProgressText(line.isEmpty() ? NoProgressLine() : line);
    waitingLine = line;
}

void PublishingController::SetOnline(bool online) {
    SetStatusWord(online ? IDS_STATUS_ONLINE : IDS_STATUS_IDLE);
    // A new connection: the service it reaches may offer other uploads.
    if (online)
        resumableOffer.reset();
    Apply(online ? Event::Kind::ConnectionUp : Event::Kind::ConnectionDown);
}

std::u16string PublishingController::TakePendingMessage() {
    return std::exchange(pendingMessage, {});
}

void PublishingController::OnRegistrationChecked(bool signedIn) {
    if (AccountRefusalPending()) {
        // The rejected request handed its text over as its last act: cancelling it only waits
        // for its worker to return.
        const UploadSession::End end = *current->Ended();
        current->Cancel();
        Conclude(end);
        DropCurrent();
        // Never sent again, even while the settings cannot be read.
        maker->ForgetAccount();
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

void PublishingController::Conclude(const UploadSession::End& end) {
    const auto published = pictures->Settle(end, current->InPieces());
    if (!published)
        return;
    if (published->listKey == sendingKey)
        sendingKey = nullptr;
    window->markPublished(published->listKey, WallNow());
    pictures->NotePublished(*published, Now());
}

void PublishingController::OnUploadDone(std::intptr_t session) {
    // Stopped meanwhile for a hold, or another upload since: that stop dealt with it.
    if (current == nullptr || session != sessions)
        return;
    const std::optional<UploadSession::End> end = current->Ended();
    if (!end)
        return;
    // The worker posted its end as its last act: joining it returns at once.
    current->Cancel();
    KeepOffer();
    if (end->declined) {
        // The service offers no resumable uploads: not a failure, and the picture goes the
        // usual way in its turn, which comes at once.
        pictures->ReturnCurrent();
        DropCurrent();
        Apply(Event::Kind::UploadStopped);
        return;
    }
    const UploadVerdict& verdict = end->verdict;
    // The question says it all: no message box on top of it.
    if (verdict.outcome == UploadOutcome::CertificateRefused)
        refusedCertificate = current->Certificate();
    pendingMessage =
        verdict.outcome == UploadOutcome::CertificateRefused ? std::u16string() : end->errorText;
    // No status at all: the service could not be reached, or did not answer as a service does.
    lastUnreachable = end->status == -1 && verdict.outcome == UploadOutcome::Retry;
    lastError = verdict.outcome == UploadOutcome::Published ? std::u16string() : end->errorText;
    Conclude(*end);
    DropCurrent();
    window->setProgressText(NoProgressLine());
    waitingLine.clear();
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
    ended.bytesThrough = end->bytesThrough;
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

void PublishingController::OnDisplayChanged() {
    if (current == nullptr)
        return;
    const std::optional<UploadSession::Progress> progress = current->TakeProgress();
    if (!progress)
        return;
    window->setProgressText(
        ProgressLine(progress->fileName, progress->percent, progress->preparing));
    waitingLine.clear();
    if (policy.uploading && !progress->preparing && progress->percent >= 0) {
        const PublishingWindow::ListKey key = pictures->SendingKey();
        if (key != sendingKey && sendingKey != nullptr && pictures->HasKey(sendingKey))
            window->setListEntryState(sendingKey, {});
        if (key != nullptr && (key != sendingKey || progress->percent != sendingPercent))
            window->setListEntryState(key,
                                      {PictureState::Kind::Sending, progress->percent, {}, {}});
        sendingKey = key;
        sendingPercent = progress->percent;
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
        OnUploadDone(message->first());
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

PictureCatchUp CatchUpThrough(PublishingQueue& queue) {
    PictureCatchUp link;
    link.recordPoint = [&queue](std::int64_t pointMs) { queue.SetWatchPoint(pointMs); };
    link.scan = [&queue](const std::string& root, std::optional<std::int64_t> sinceMs,
                         std::int64_t nowMs, CatchUpScan::NameFilter accepts,
                         PictureCatchUp::Found found) {
        queue.CatchUp(root, sinceMs, nowMs, std::move(accepts), std::move(found));
    };
    return link;
}
