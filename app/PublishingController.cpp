#include "PublishingController.h"

#include "MessageBoxes.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <QMetaObject>
#include <algorithm>
#include <sys/stat.h>
#include <utility>

namespace {

// The worker has changed what the status display shows (the progress line, or a published
// picture's list entry). The controller posts it to itself through its relay.
constexpr std::uint32_t MSG_DISPLAY_CHANGED = 0x470;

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

// path itself, or a path below it.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& place) {
    return path.starts_with(place) && (path.size() == place.size() || path[place.size()] == u'/');
}

QString FileNameOf(const std::u16string& path) {
    return displayName(WideToUtf8(path.substr(path.rfind(u'/') + 1)));
}

std::int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

PublishingController::PublishingController(SettingsStore* settings, PublishingWindow* window,
                                           PublishingOptions options, QObject* parent)
    : QObject(parent), settings(settings), window(window), options(std::move(options)),
      connection(this->options.connections != nullptr ? *this->options.connections
                                                      : ConnectionService::system()),
      prompt(
          settings, [this](bool signedIn) { OnRegistrationChecked(signedIn); },
          this->options.registration) {
    if (!this->options.timers)
        this->options.timers = makeSingleShotTimer;
    timer1 = this->options.timers([this] { OnTimer(); });
    retryTimer = this->options.timers([this] { OnRetryTimer(); });
    heldBackTimer = this->options.timers([this] { OnHeldBackTimer(); });
    if (!this->options.clock)
        this->options.clock = [] { return std::chrono::steady_clock::now(); };
    connection.SetProxyOption(true);
    // Read back on the queue's own thread; what it finds comes back through the event loop.
    stored = std::make_unique<PublishingQueue>(
        this->options.queueFile, [this](PublishingQueue::LoadResult result) {
            QMetaObject::invokeMethod(
                this, [this, result = std::move(result)] { OnQueueLoaded(result); },
                Qt::QueuedConnection);
        });
}

PublishingController::~PublishingController() {
    currentUpload.reset();
    // Writes what is left to write; what it posted back is dropped with this object.
    stored.reset();
}

void PublishingController::OnQueueLoaded(const PublishingQueue::LoadResult& result) {
    if (result.failed) {
        // Kept in memory from now on; the file is left as it is, for the user to look at.
        ShowMessageBox(window->messageBoxParent(),
                       resourceText(IDS_QUEUE_NOT_READ)
                           .arg(displayName(result.file), displayName(result.reason)),
                       MessageIcon::Error);
        return;
    }
    bool added = false;
    for (const PublishingQueue::Loaded& picture : result.pictures) {
        if (picture.gone) {
            window->showNotice(resourceText(IDS_FILE_GONE).arg(FileNameOf(picture.path)));
            continue;
        }
        {
            std::lock_guard guard(pendingLock);
            if (pending.contains(picture.path)) {
                // Accepted again while the queue was being read: one row is enough.
                stored->Remove(picture.sequence);
                continue;
            }
        }
        // The list is not asked under the lock, which the worker may be waiting for.
        const PublishingWindow::ListKey key = window->addListEntry(picture.path);
        if (key == nullptr)
            continue;
        std::lock_guard guard(pendingLock);
        PendingEntry entry;
        entry.listKey = key;
        entry.sequence = picture.sequence;
        entry.device = picture.file.device;
        entry.inode = picture.file.inode;
        entry.state = {picture.file.size, picture.file.modifiedNs};
        pending.emplace(picture.path, std::move(entry));
        added = true;
    }
    if (added)
        ConnectionStep();
}

bool PublishingController::Enqueue(const std::u16string& path) {
    {
        std::lock_guard guard(pendingLock);
        if (pending.contains(path))
            return false;
    }
    // Only this thread adds pictures, so the path cannot have been queued meanwhile; the list
    // is not asked under the lock, which the worker may be waiting for.
    const PublishingWindow::ListKey key = window->addListEntry(path);
    if (key == nullptr)
        return false;
    const queue::FileIdentity file = IdentityOf(path).value_or(queue::FileIdentity{});
    {
        std::lock_guard guard(pendingLock);
        PendingEntry entry;
        entry.listKey = key;
        entry.sequence = ++pendingCounter;
        entry.device = file.device;
        entry.inode = file.inode;
        if (file.device != 0 || file.inode != 0)
            entry.state = {file.size, file.modifiedNs};
        // Written down before the worker can see it, so that its sending comes after. The
        // pictures of this turn of the event loop go to the disk together, once it is over.
        if (stored->Add(entry.sequence, path, file))
            QMetaObject::invokeMethod(
                this, [this] { stored->Flush(); }, Qt::QueuedConnection);
        pending.emplace(path, std::move(entry));
    }
    ConnectionStep();
    return true;
}

void PublishingController::Dequeue(const std::u16string& path) {
    PublishingWindow::ListKey key = nullptr;
    bool skip = false;
    {
        std::lock_guard guard(pendingLock);
        const auto found = pending.find(path);
        if (found == pending.end())
            return;
        key = found->second.listKey;
        stored->Remove(found->second.sequence);
        pending.erase(found);
        skip = currentUpload != nullptr && currentFile == path;
    }
    window->removeListEntry(key);
    // Outside pendingLock: the request takes its own lock, and the worker holds that one when
    // it asks for pendingLock.
    if (skip)
        currentUpload->SkipCurrentFile();
}

void PublishingController::ConnectionStep() {
    // A failed upload's wait runs its course: a new picture joins the queue and goes with it.
    if (retryTimer->isActive())
        return;
    switch (connection.GetState()) {
    case ConnState::Connected:
        StartUpload();
        break;
    case ConnState::Idle:
        connection.Connect(QStringLiteral("http://") +
                               QString::fromStdU16String(defaultServiceHost()),
                           this, MSG_CONNECTION);
        break;
    case ConnState::Pending:
        break;
    }
}

void PublishingController::StartUpload() {
    if (currentUpload != nullptr || !HasReady())
        return;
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
        retryTimer->start(retryDelay);
        retryDelay = std::min(2 * retryDelay, longestRetryDelay);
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
    requestOptions.accountRejected = prompt.handler();
    currentUpload = std::make_unique<CUploadRequest>(
        Utf8ToWide(address->host), address->port, credentials.appPath, std::move(requestOptions));
    currentUpload->SetCredentials(WideToUtf8(credentials.account), WideToUtf8(credentials.password),
                                  WideToUtf8(credentials.terminalId));
    if (!currentUpload->Start(this)) {
        // Refused, most likely because another program (lumivista-publish after a rejection)
        // wiped the account. Kept, the request would block every later upload until the
        // program restarts; trying again at once would only be refused again. The queue waits
        // for the next sign-in or the next picture.
        currentUpload.reset();
        StopPublishing();
        return;
    }
    uploadRunning = true;
}

void PublishingController::StopPublishing() {
    connection.Release();
    SetStatusWord(IDS_STATUS_IDLE);
}

void PublishingController::ContinuePublishing() {
    // An upload still running (one a new picture started during the pause) goes on: cancelling
    // it would send the same file again from its start. Its own end continues publishing.
    if (uploadRunning)
        return;
    currentUpload.reset();
    const bool failed = std::exchange(lastUploadFailed, false);
    std::int64_t failedPicture = 0;
    {
        std::lock_guard guard(pendingLock);
        failedPicture = std::exchange(failedSequence, 0);
    }
    if (window->isActive()) {
        if (const std::u16string message = TakePendingMessage(); !message.empty()) {
            // The pause replaces the wait of a failure. The connection goes before the message
            // box, whose event loop may bring a new picture: that one starts from a new
            // connection, as a picture that comes during the pause does.
            retryTimer->stop();
            StopPublishing();
            if (failedPicture != 0)
                stored->SetNextAttempt(failedPicture, SystemNowMs() + pauseAfterError.count());
            ShowMessageBox(window->messageBoxParent(), QString::fromStdU16String(message),
                           MessageIcon::Error);
            timer1->start(pauseAfterError);
            return;
        }
    }
    if (!HasPending()) {
        StopPublishing();
        return;
    }
    if (failed) {
        // The picture stays queued. Trying again at once would be a busy loop against a
        // service that keeps failing (an error page, a full disk); the connection is kept.
        if (failedPicture != 0)
            stored->SetNextAttempt(failedPicture, SystemNowMs() + retryDelay.count());
        retryTimer->start(retryDelay);
        retryDelay = std::min(2 * retryDelay, longestRetryDelay);
        return;
    }
    if (!HasReady()) {
        // Only pictures that could not be read wait, each for the end of its wait.
        StopPublishing();
        return;
    }
    ConnectionStep();
}

void PublishingController::OnRetryTimer() {
    ContinuePublishing();
}

void PublishingController::OnHeldBackTimer() {
    bool released = false;
    {
        std::lock_guard guard(pendingLock);
        for (auto& [path, entry] : pending)
            released = std::exchange(entry.heldBack, false) || released;
    }
    if (!released) {
        heldBackDelay = firstRetryDelay;
        return;
    }
    // An upload under way, or the pause after an error, goes on by itself and takes them.
    if (!uploadRunning && !timer1->isActive())
        ContinuePublishing();
}

void PublishingController::CheckHeldBack() {
    struct Held {
        std::u16string path;
        std::uint64_t device;
        std::uint64_t inode;
        std::u16string reason;
        bool told;
    };
    std::vector<Held> held;
    {
        std::lock_guard guard(pendingLock);
        for (auto& [path, entry] : pending) {
            if (entry.heldBack) {
                held.push_back({path, entry.device, entry.inode, entry.reason, entry.reasonShown});
                entry.reasonShown = true;
            }
        }
    }
    bool waiting = false;
    for (const Held& picture : held) {
        if (!IsGone(picture.path)) {
            waiting = true;
            // Once: later attempts that fail alike would only hide the progress of the others.
            if (!picture.told)
                window->showNotice(
                    resourceText(IDS_FILE_NOT_READ)
                        .arg(FileNameOf(picture.path), QString::fromStdU16String(picture.reason)));
            continue;
        }
        // Renamed where no event could tell (a picture picked outside the watched folder, or
        // with the watcher stopped): the same file under another name in its folder.
        if (const auto moved = FindByIdentity(picture.path, picture.device, picture.inode)) {
            MovePending(picture.path, *moved);
            std::lock_guard guard(pendingLock);
            if (const auto found = pending.find(*moved); found != pending.end())
                found->second.heldBack = false;
            continue;
        }
        DropGone(picture.path);
    }
    if (!waiting) {
        if (!heldBackTimer->isActive())
            heldBackDelay = firstRetryDelay;
        return;
    }
    if (!heldBackTimer->isActive()) {
        heldBackTimer->start(heldBackDelay);
        heldBackDelay = std::min(2 * heldBackDelay, longestRetryDelay);
    }
}

void PublishingController::MovePending(const std::u16string& old, const std::u16string& moved) {
    struct Move {
        std::u16string to;
        PublishingWindow::ListKey oldKey;
        bool kept;
    };
    std::vector<Move> moves;
    {
        std::lock_guard guard(pendingLock);
        std::vector<std::u16string> affected;
        for (const auto& [path, entry] : pending) {
            if (IsAtOrBelow(path, old))
                affected.push_back(path);
        }
        for (const std::u16string& from : affected) {
            std::u16string to = moved + from.substr(old.size());
            if (to == from)
                continue;
            auto node = pending.extract(from);
            const PublishingWindow::ListKey key = node.mapped().listKey;
            // Renamed over a picture that is queued too: that one names this file now.
            const bool kept = !pending.contains(to);
            if (kept) {
                stored->SetPath(node.mapped().sequence, to);
                node.key() = to;
                pending.insert(std::move(node));
            } else {
                stored->Remove(node.mapped().sequence);
            }
            if (currentFile == from)
                currentFile = kept ? to : std::u16string();
            moves.push_back({std::move(to), key, kept});
        }
    }
    // The list is not asked under the lock, which the worker may be waiting for.
    for (const Move& move : moves) {
        window->removeListEntry(move.oldKey);
        if (!move.kept)
            continue;
        const PublishingWindow::ListKey key = window->addListEntry(move.to);
        bool placed = false;
        {
            std::lock_guard guard(pendingLock);
            const auto found = pending.find(move.to);
            if (found != pending.end() && found->second.listKey == move.oldKey) {
                found->second.listKey = key;
                placed = true;
            }
        }
        // Published meanwhile: its entry is gone with it.
        if (!placed && key != nullptr)
            window->removeListEntry(key);
    }
}

void PublishingController::DropGone(const std::u16string& path) {
    PublishingWindow::ListKey key = nullptr;
    {
        std::lock_guard guard(pendingLock);
        const auto found = pending.find(path);
        // The picture being sent is read from the file it opened: its upload decides.
        if (found == pending.end() || (uploadRunning && currentFile == path))
            return;
        key = found->second.listKey;
        stored->Remove(found->second.sequence);
        pending.erase(found);
    }
    window->removeListEntry(key);
    window->showNotice(resourceText(IDS_FILE_GONE).arg(FileNameOf(path)));
}

void PublishingController::OnPathMoved(const std::u16string& old, const std::u16string& moved) {
    MovePending(old, moved);
}

void PublishingController::OnPathGone(const std::u16string& path) {
    std::vector<std::u16string> affected;
    {
        std::lock_guard guard(pendingLock);
        for (const auto& [queued, entry] : pending) {
            if (IsAtOrBelow(queued, path))
                affected.push_back(queued);
        }
    }
    // The event may be older than a file made again under the same name.
    for (const std::u16string& queued : affected) {
        if (IsGone(queued))
            DropGone(queued);
    }
}

void PublishingController::OnPictureWritten(const std::u16string& path) {
    const std::optional<queue::FileIdentity> file = IdentityOf(path);
    FileState now;
    if (file)
        now = {file->size, file->modifiedNs};
    {
        std::lock_guard guard(pendingLock);
        if (const auto found = pending.find(path); found != pending.end()) {
            // A picture waiting is read when its turn comes; the one being sent goes again,
            // unless nothing changed since it was queued.
            if (uploadRunning && currentFile == path && now != found->second.state) {
                found->second.rewritten = true;
                found->second.state = now;
                if (file)
                    stored->SetFile(found->second.sequence, *file);
            }
            return;
        }
    }
    // The worker may have published it a moment ago without the screen knowing yet.
    OnDisplayChanged();
    const auto time = Now();
    std::erase_if(recentlyPublished,
                  [time](const auto& entry) { return time - entry.second.when > rewriteWindow; });
    const auto published = recentlyPublished.find(path);
    if (published == recentlyPublished.end() || published->second.state == now)
        return;
    // The service keeps one copy of the same content, so sending it again costs nothing when
    // it had been complete, and replaces nothing: the complete picture is never the missing one.
    recentlyPublished.erase(published);
    Enqueue(path);
}

std::chrono::steady_clock::time_point PublishingController::Now() const {
    return options.clock();
}

void PublishingController::SetOnline(bool online) {
    SetStatusWord(online ? IDS_STATUS_ONLINE : IDS_STATUS_IDLE);
    if (!online)
        return;
    // A new connection: what made the last attempts fail may have gone with the old one.
    retryDelay = firstRetryDelay;
    retryTimer->stop();
    StartUpload();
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
        uploadRunning = false;
        // Never sent again, even while the settings cannot be read.
        knownCredentials.reset();
    }
    if (!signedIn) {
        // Without an account nothing can be sent; the queue waits for a sign-in.
        if (rejected)
            StopPublishing();
        return;
    }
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
}

void PublishingController::OnUploadDone(std::int32_t status) {
    uploadRunning = false;
    if (status == 0)
        retryDelay = firstRetryDelay;
    lastUploadFailed = status != 0;
    CheckHeldBack();
    ContinuePublishing();
}

void PublishingController::OnNewPicture(const char16_t* path) {
    if (mode == Manual || path == nullptr)
        return;
    if (mode == AskMe)
        window->askToPublish(path);
    else
        Enqueue(path);
}

void PublishingController::OnAskAnswer(bool yes, const char16_t* path) {
    if (yes && path != nullptr)
        Enqueue(path);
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
            // The picture handed out is looked up by its number, not its path: a path that
            // does not survive the round trip through UTF-8, or a picture renamed while it was
            // sent, would otherwise stay queued and be sent again.
            const auto found =
                std::find_if(pending.begin(), pending.end(), [this](const auto& entry) {
                    return entry.second.sequence == currentSequence;
                });
            if (found != pending.end() && std::exchange(found->second.rewritten, false)) {
                // Written again while it was sent: what went out may be incomplete.
            } else if (found != pending.end()) {
                publishedEntries.push_back(
                    {found->second.listKey, found->first, found->second.state});
                stored->Settle(found->second.sequence);
                pending.erase(found);
                post = DisplayChangeNeeded();
            }
        }
        // Pictures that could not be read wait behind the others, so that they never hold the
        // queue up.
        auto oldest = pending.end();
        for (auto entry = pending.begin(); entry != pending.end(); ++entry) {
            if (!entry->second.heldBack &&
                (oldest == pending.end() || entry->second.sequence < oldest->second.sequence))
                oldest = entry;
        }
        currentFile = oldest != pending.end() ? oldest->first : std::u16string();
        currentSequence = oldest != pending.end() ? oldest->second.sequence : 0;
        nextPath = WideToUtf8(currentFile);
        if (currentSequence != 0)
            stored->SetState(currentSequence, queue::PictureState::Sending, {}, false);
    }
    if (post)
        relay.post(MSG_DISPLAY_CHANGED, 0, 0);
}

void PublishingController::OnFileNotSent(const std::string&, const std::u16string& reason) {
    std::lock_guard guard(pendingLock);
    const auto found = std::find_if(pending.begin(), pending.end(), [this](const auto& entry) {
        return entry.second.sequence == currentSequence;
    });
    if (found == pending.end())
        return;
    // Kept, behind the others: the interface thread looks at it once the upload has ended.
    found->second.heldBack = true;
    found->second.reason = reason;
    stored->SetState(found->second.sequence, queue::PictureState::Unreadable, reason, true);
    found->second.rewritten = false;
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
        // The picture under way when it failed waits for its next attempt. A rejected account
        // is no fault of the picture's, and one that could not be read is held back already.
        const auto failed = std::find_if(pending.begin(), pending.end(), [this](const auto& entry) {
            return entry.second.sequence == currentSequence;
        });
        if (status != 0 && status != 2 && failed != pending.end() && !failed->second.heldBack) {
            stored->SetState(currentSequence, queue::PictureState::Retrying, errorText, true);
            failedSequence = currentSequence;
        }
        currentFile.clear();
        currentSequence = 0;
        progressText = resourceText(IDS_PUBLISHING_PROGRESS) + resourceText(IDS_PROGRESS_NONE);
        progressName.clear();
        progressPercent = -1;
        post = DisplayChangeNeeded();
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

bool PublishingController::DisplayChangeNeeded() {
    if (displayChangePosted)
        return false;
    displayChangePosted = true;
    return true;
}

void PublishingController::OnDisplayChanged() {
    QString progress;
    std::vector<Published> published;
    {
        std::lock_guard guard(pendingLock);
        progress.swap(progressText);
        published.swap(publishedEntries);
        displayChangePosted = false;
    }
    const auto now = Now();
    for (const Published& picture : published) {
        window->removeListEntry(picture.listKey);
        recentlyPublished[picture.path] = {now, picture.state};
    }
    if (!progress.isEmpty())
        window->setProgressText(progress);
}

bool PublishingController::HasPending() {
    std::lock_guard guard(pendingLock);
    return !pending.empty();
}

bool PublishingController::HasReady() {
    std::lock_guard guard(pendingLock);
    return std::any_of(pending.begin(), pending.end(),
                       [](const auto& entry) { return !entry.second.heldBack; });
}

void PublishingController::SetStatusWord(unsigned word) {
    window->setStatusText(resourceText(IDS_PUBLISHING_STATUS) + resourceText(word));
}

void PublishingController::OnWatcherProblem(const std::u16string& text) {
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
