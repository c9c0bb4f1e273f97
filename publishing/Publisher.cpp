#include "Publisher.h"

#include "ServiceAddress.h"
#include "TextConversion.h"

#include <algorithm>
#include <utility>

namespace publishing {

Publisher::Publisher(SettingsStore& settings, QueueDisplay& display, PublisherHost& host,
                     PublisherOptions givenOptions)
    : settings(settings), display(display), host(host), options(std::move(givenOptions)) {
    if (!options.clock)
        options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options.wallClock)
        options.wallClock = [] { return std::chrono::system_clock::now(); };
    wakeTimer = options.timers([this] { OnTimer(); });
    // Read back on the queue's own thread; what it finds comes back through the event loop.
    stored = std::make_unique<PublishingQueue>(
        options.queueFile,
        [this](PublishingQueue::LoadResult result) {
            // The pictures are made ready to join the queue there too: this thread only takes
            // them in, in one step however many there are.
            std::shared_ptr<PendingPictures::Prepared> prepared =
                PendingPictures::Prepare(std::move(result.pictures));
            this->host.Later([this, result = std::move(result), prepared = std::move(prepared)] {
                OnQueueLoaded(result, *prepared);
            });
        },
        options.watchedTree, options.watchedName);
    pictures = std::make_unique<PendingPictures>(&display, *stored, options.timers,
                                                 [this] { Apply(Event::Kind::QueueChanged); });
    maker = std::make_unique<UploadMaker>(settings, options.request);
}

Publisher::~Publisher() {
    current.reset();
    maker.reset();
    // Writes what is left to write; what it handed back is dropped with the host's loop.
    stored.reset();
}

void Publisher::Apply(Event::Kind kind, bool flag) {
    Event event;
    event.kind = kind;
    event.flag = flag;
    Apply(event);
}

void Publisher::Apply(const Event& event) {
    Facts facts;
    facts.waiting = pictures->Count() != 0;
    facts.ready = pictures->HasReady();
    facts.connection = host.ConnectionState();
    const Step step = Decide(policy, event, facts, Now());
    policy = step.state;
    const Decision& decision = step.decision;
    if (decision.cancel)
        StopForHold();
    if (decision.wakeAt)
        wakeTimer->start(
            std::max(std::chrono::ceil<std::chrono::milliseconds>(*decision.wakeAt - Now()),
                     std::chrono::milliseconds(0)));
    else
        wakeTimer->stop();
    if (decision.release)
        host.Release();
    if (decision.connect)
        host.Connect();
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

void Publisher::OnQueueLoaded(const PublishingQueue::LoadResult& result,
                              PendingPictures::Prepared& prepared) {
    if (result.failed) {
        // Kept in memory from now on; the file is left as it is, for the user to look at.
        host.QueueNotRead(result.file, result.reason);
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
                         Backoff::longest);
        Apply(left);
    }
    if (!result.published.empty()) {
        std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>> published;
        for (const auto& [path, publishedMs] : result.published)
            published.emplace_back(path, std::chrono::system_clock::time_point(
                                             std::chrono::milliseconds(publishedMs)));
        host.ShowPublishedBefore(published);
    }
    // The questions open at the stop, asked again in their order; one whose picture has been
    // queued meanwhile has its answer.
    for (const std::u16string& path : result.questions) {
        if (pictures->Contains(path))
            stored->Accept(path);
        else
            host.AskToPublish(path);
    }
    UpdateState();
}

bool Publisher::Enqueue(const std::u16string& path) {
    if (pictures->Contains(path))
        return false;
    // One text for the list's entry and the queue's record alike.
    const SharedPath shared(path);
    const QueueDisplay::ListKey key = display.addListEntry(shared);
    if (key == nullptr)
        return false;
    const queue::FileIdentity file = IdentityOf(path).value_or(queue::FileIdentity{});
    // The pictures of this turn of the event loop go to the disk together, once it is over.
    if (pictures->Add(shared, key, file))
        host.Later([this] { stored->Flush(); });
    NoticeAccountStoredElsewhere();
    Apply(Event::Kind::QueueChanged);
    return true;
}

void Publisher::Dequeue(const std::u16string& path) {
    bool sending = false;
    std::string resumeUrl;
    const auto key = pictures->Remove(path, sending, &resumeUrl);
    if (!key)
        return;
    if (*key == sendingKey)
        sendingKey = nullptr;
    display.removeListEntry(*key);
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

Publisher::Started Publisher::StartUpload() {
    // Each upload carries one file: a large one goes in pieces, where that is offered.
    const std::u16string next = pictures->PeekNext();
    UploadMaker::Made made = maker->Make(WideToUtf8(next), GoesInPieces(next), resumableOffer);
    switch (made.refusal) {
    case UploadMaker::Refusal::None:
        break;
    case UploadMaker::Refusal::NoAccount:
        return Started::NoAccount;
    case UploadMaker::Refusal::BadAddress:
        return Started::BadAddress;
    case UploadMaker::Refusal::Unreadable:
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

UploadSession::Handlers Publisher::SessionHandlers(std::intptr_t session) {
    UploadSession::Handlers handlers;
    handlers.progressed = [this, session] { host.Later([this, session] { OnProgress(session); }); };
    handlers.ended = [this, session](const UploadSession::End& end) {
        // A refused account: the request goes on to wipe it and hands its text to the prompt,
        // whose outcome (OnRegistrationChecked) ends the session. Until then nothing more is
        // sent with the refused account.
        if (end.verdict.outcome != UploadOutcome::AccountRefused)
            host.Later([this, session] { OnUploadDone(session); });
    };
    handlers.resumed = [this](std::int64_t sequence, const Resume& resume) {
        stored->SetResume(sequence, resume.url, resume.url.empty() ? 0 : resume.offset);
    };
    return handlers;
}

bool Publisher::AccountRefusalPending() const {
    const std::optional<UploadSession::End> end =
        current != nullptr ? current->Ended() : std::nullopt;
    return end && end->verdict.outcome == UploadOutcome::AccountRefused;
}

void Publisher::NoticeAccountStoredElsewhere() {
    // Not while the prompt for the refused account is on its way.
    if (policy.signedIn || AccountRefusalPending())
        return;
    if (maker->HasAccount())
        Apply(Event::Kind::SignedIn, true);
}

bool Publisher::GoesInPieces(const std::u16string& path) {
    if (path.empty() || (resumableOffer && !resumableOffer->offered))
        return false;
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    return file && file->size >= 0 &&
           static_cast<std::uint64_t>(file->size) >= CResumableUpload::threshold;
}

void Publisher::AbandonResumable() {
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
    host.ShowProgress(std::nullopt);
    Apply(Event::Kind::UploadStopped);
}

void Publisher::KeepOffer() {
    if (const auto offer = current->Offer())
        resumableOffer = offer;
}

void Publisher::DropCurrent() {
    current.reset();
    if (sendingKey != nullptr && pictures->HasKey(sendingKey))
        display.setListEntryState(sendingKey, {});
    sendingKey = nullptr;
    sendingPercent = -1;
}

void Publisher::StopForHold() {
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
    host.ShowProgress(std::nullopt);
}

void Publisher::SetPublishOverMetered(bool allowed) {
    publishOverMetered = allowed;
    MeteredChanged();
}

void Publisher::MeteredChanged() {
    Apply(Event::Kind::MeteredChanged, !publishOverMetered && host.Metered());
}

void Publisher::SetPaused(bool pause) {
    if (policy.paused == pause)
        return;
    Apply(Event::Kind::PauseChanged, pause);
}

Publisher::Waiting Publisher::GetWaiting() const {
    if (!pictures->HasReady())
        return Waiting::Nothing;
    switch (policy.hold) {
    case Hold::PausedByUser:
        return Waiting::ForResume;
    case Hold::Metered:
        return Waiting::ForUnmeteredConnection;
    default:
        return Waiting::Nothing;
    }
}

void Publisher::OnTimer() {
    NoticeAccountStoredElsewhere();
    Apply(Event::Kind::Timer);
}

void Publisher::OnPathMoved(const std::u16string& old, const std::u16string& moved) {
    pictures->Move(old, moved);
    UpdateState();
}

void Publisher::OnPathGone(const std::u16string& path) {
    pictures->OnPathGone(path, policy.uploading);
    Apply(Event::Kind::QueueChanged);
}

void Publisher::OnPictureWritten(const std::u16string& path) {
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    // Before the queue forgets where its upload in pieces stands: a piece that gets through
    // meanwhile must not write it down again.
    if (current != nullptr && pictures->IsSending(path))
        current->FileWritten(PendingPictures::StateOf(file));
    if (pictures->WrittenWhileQueued(path, file, policy.uploading)) {
        // A picture refused for good that was written again goes again.
        Apply(Event::Kind::QueueChanged);
        return;
    }
    if (pictures->WrittenSincePublished(path, file, Now()))
        Enqueue(path);
}

std::int64_t Publisher::WallNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
        .count();
}

void Publisher::UpdateState() {
    QueueFacts queue;
    queue.waiting = pictures->Count();
    queue.videos = pictures->Videos();
    if (queue.waiting == 0)
        errorShownFor.clear();
    queue.unreachable = lastUnreachable;
    queue.lastError = lastError;
    queue.connectionAsked = host.ConnectionState() == Connection::Asked;
    if (policy.phase == Phase::AskingTrust || policy.phase == Phase::Held) {
        if (const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost())))
            queue.host = address->host + ":" + std::to_string(address->port);
    }
    if (policy.deadline)
        queue.deadline =
            WallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            *policy.deadline - Now());
    state = Describe(policy, queue);
    host.ShowState(state);
}

std::u16string Publisher::TakePendingMessage() {
    return std::exchange(pendingMessage, {});
}

void Publisher::OnRegistrationChecked(bool signedIn) {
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

bool Publisher::TryAgain(const std::u16string& path) {
    if (!pictures->TryAgain(path))
        return false;
    if (const auto key = pictures->KeyOf(path))
        display.setListEntryState(*key, {});
    Apply(Event::Kind::QueueChanged);
    return true;
}

void Publisher::ReviewCertificate() {
    Apply(Event::Kind::ReviewTrust);
}

void Publisher::Conclude(const UploadSession::End& end) {
    const auto published = pictures->Settle(end, current->InPieces());
    if (!published)
        return;
    if (published->listKey == sendingKey)
        sendingKey = nullptr;
    display.markPublished(published->listKey, WallNow());
    pictures->NotePublished(*published, Now());
}

void Publisher::OnUploadDone(std::intptr_t session) {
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
    host.ShowProgress(std::nullopt);
    if (const auto refused = pictures->TakeRefused())
        display.setListEntryState(
            refused->listKey,
            {verdict.final ? PictureState::Kind::RefusedForGood : PictureState::Kind::Refused,
             0,
             {},
             refused->error});
    pictures->CheckHeldBack(false);

    // An error in front of the user is shown once per picture, and pauses the queue; in the
    // background it waits for the user (TakePendingMessage), and the queue goes on.
    const std::int64_t failedPicture = pictures->TakeFailed();
    std::u16string message;
    if (host.IsActive()) {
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
        host.ShowError(message);
}

void Publisher::AskTrust() {
    if (!refusedCertificate) {
        Apply(Event::Kind::TrustAnswered, false);
        return;
    }
    const http::CertificateDetails certificate = *refusedCertificate;
    refusedCertificate.reset();
    const bool trusted = host.AskTrust(certificate);
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    const bool kept =
        trusted && address && settings.setTrustedCertificate(*address, certificate.fingerprint);
    // Declined, publishing to the service is held until the user asks to see it again.
    Apply(Event::Kind::TrustAnswered, kept);
}

void Publisher::OnNewPicture(const std::u16string& path) {
    // A picture queued already is not asked about again (a scan may find one the watcher saw).
    if (mode == Manual || pictures->Contains(path))
        return;
    if (mode == AskMe) {
        // Kept until answered: a question still open when the program stops is asked again.
        stored->Ask(path, IdentityOf(path).value_or(queue::FileIdentity{}));
        host.AskToPublish(path);
    } else {
        Enqueue(path);
    }
}

void Publisher::AskAnswered(bool yes, const std::u16string& path) {
    if (yes) {
        stored->Accept(path);
        Enqueue(path);
    } else {
        // Declined: no later scan offers it again.
        stored->Decline(path, IdentityOf(path));
    }
}

void Publisher::OnProgress(std::intptr_t session) {
    if (current == nullptr || session != sessions)
        return;
    const std::optional<UploadSession::Progress> progress = current->TakeProgress();
    if (!progress)
        return;
    host.ShowProgress(progress);
    if (policy.uploading && !progress->preparing && progress->percent >= 0) {
        const QueueDisplay::ListKey key = pictures->SendingKey();
        if (key != sendingKey && sendingKey != nullptr && pictures->HasKey(sendingKey))
            display.setListEntryState(sendingKey, {});
        if (key != nullptr && (key != sendingKey || progress->percent != sendingPercent))
            display.setListEntryState(key,
                                      {PictureState::Kind::Sending, progress->percent, {}, {}});
        sendingKey = key;
        sendingPercent = progress->percent;
    }
    UpdateState();
}

void Publisher::ConnectionChanged(bool online) {
    // A new connection: the service it reaches may offer other uploads.
    if (online)
        resumableOffer.reset();
    Apply(online ? Event::Kind::ConnectionUp : Event::Kind::ConnectionDown);
}

} // namespace publishing
