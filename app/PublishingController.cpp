#include "PublishingController.h"

#include "MessageBoxes.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <algorithm>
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
    connection.SetProxyOption(true);
}

PublishingController::~PublishingController() {
    currentUpload.reset();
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
    {
        std::lock_guard guard(pendingLock);
        pending.emplace(path, PendingEntry{key, ++pendingCounter});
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
    if (currentUpload != nullptr)
        return;
    // Values written by other stores (the registration dialog, lumivista-publish) count.
    settings->reload();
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
    currentUpload =
        std::make_unique<CUploadRequest>(Utf8ToWide(address->host), address->port,
                                         settings->getValue(u"appPath"), std::move(requestOptions));
    currentUpload->SetCredentials(WideToUtf8(settings->getValue(u"account")),
                                  WideToUtf8(settings->getValue(u"password")),
                                  WideToUtf8(settings->getValue(u"tid")));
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
    if (window->isActive()) {
        if (const std::u16string message = TakePendingMessage(); !message.empty()) {
            // The pause replaces the wait of a failure. The connection goes before the message
            // box, whose event loop may bring a new picture: that one starts from a new
            // connection, as a picture that comes during the pause does.
            retryTimer->stop();
            StopPublishing();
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
        retryTimer->start(retryDelay);
        retryDelay = std::min(2 * retryDelay, longestRetryDelay);
        return;
    }
    ConnectionStep();
}

void PublishingController::OnRetryTimer() {
    ContinuePublishing();
}

void PublishingController::SetOnline(bool online) {
    SetStatusWord(online ? IDS_STATUS_ONLINE : IDS_STATUS_IDLE);
    if (!online)
        return;
    // A new connection: what made the last attempts fail may have gone with the old one.
    retryDelay = firstRetryDelay;
    retryTimer->stop();
    if (HasPending())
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
            // The path handed out is looked up as it was queued: a path that does not survive
            // the round trip through UTF-8 would otherwise stay queued and be sent for ever.
            const std::u16string published =
                !currentFile.empty() && WideToUtf8(currentFile) == currentPath
                    ? currentFile
                    : Utf8ToWide(currentPath);
            if (const auto found = pending.find(published); found != pending.end()) {
                publishedEntries.push_back(found->second.listKey);
                pending.erase(found);
                post = DisplayChangeNeeded();
            }
        }
        const auto oldest = std::min_element(
            pending.begin(), pending.end(), [](const auto& left, const auto& right) {
                return left.second.sequence < right.second.sequence;
            });
        currentFile = oldest != pending.end() ? oldest->first : std::u16string();
        nextPath = WideToUtf8(currentFile);
    }
    if (post)
        relay.post(MSG_DISPLAY_CHANGED, 0, 0);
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
        currentFile.clear();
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
    std::vector<PublishingWindow::ListKey> published;
    {
        std::lock_guard guard(pendingLock);
        progress.swap(progressText);
        published.swap(publishedEntries);
        displayChangePosted = false;
    }
    for (const PublishingWindow::ListKey key : published)
        window->removeListEntry(key);
    if (!progress.isEmpty())
        window->setProgressText(progress);
}

bool PublishingController::HasPending() {
    std::lock_guard guard(pendingLock);
    return !pending.empty();
}

void PublishingController::SetStatusWord(unsigned word) {
    window->setStatusText(resourceText(IDS_PUBLISHING_STATUS) + resourceText(word));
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
    default:
        return QObject::event(event);
    }
}
