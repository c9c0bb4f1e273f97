/*
 * Adapts the Qt-free publishing core to the Qt program by acting as its PublisherHost: the
 * controller builds the core's options, owns the data connection and the account-rejection prompt,
 * and carries out the core's requests through the window and message boxes. Messages from the
 * watcher, the ask-to-publish window and the connection client arrive as ProgramEvents through
 * event(), which unpacks their two values and passes them to the On* handlers, which forward to
 * the core. ShowState and ShowProgress share waitingLine, so the progress line is written only
 * when it changes. CatchUpThrough binds a queue's watch point and scan into a PictureCatchUp.
 */
#include "PublishingController.h"

#include "CTrustCertificateDlg.h"
#include "MessageBoxes.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "PublishingStateText.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "SingleShotTimer.h"
#include "StringIds.h"

#include <QMetaObject>
#include <utility>

namespace {

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

// Takes options by value so the caller's moved object is used up, then moves out only the base
// part, dropping the controller's own fields (connections, registration). Timers are filled in
// only when the caller gave none; the watched-name test and the rejection handler are always
// replaced.
publishing::PublisherOptions CoreOptions(PublishingOptions options,
                                         AccountRejectionPrompt& prompt) {
    if (!options.timers)
        options.timers = makeSingleShotTimer;
    options.watchedName = &CPictureWatcher::IsWatchedName;
    options.request.accountRejected = prompt.handler();
    return std::move(static_cast<publishing::PublisherOptions&>(options));
}

} // namespace

// Members are initialised in declaration order, so connections is set before connection is built
// from it. The prompt's callback reaches publisher, which exists only once the body below has run.
PublishingController::PublishingController(SettingsStore* settings, PublishingWindow* window,
                                           PublishingOptions options, QObject* parent)
    : QObject(parent), settings(settings), window(window),
      connections(options.connections != nullptr ? options.connections
                                                 : &ConnectionService::system()),
      connection(*connections),
      prompt(
          settings, [this](bool signedIn) { OnRegistrationChecked(signedIn); },
          options.registration) {
    connection.SetProxyOption(true);
    // PublisherHost is a private base, so the conversion to it must be made here, inside the
    // class.
    publishing::PublisherHost& host = *this;
    publisher = std::make_unique<publishing::Publisher>(*settings, *window, host,
                                                        CoreOptions(std::move(options), prompt));
    connections->onMeteredChanged(this, [this] { publisher->MeteredChanged(); });
}

// Resetting in the body destroys the core while every other member and the QObject base still
// exist, so its teardown can still call back through the host.
PublishingController::~PublishingController() {
    publisher.reset();
}

void PublishingController::SetOnline(bool online) {
    SetStatusWord(online ? IDS_STATUS_ONLINE : IDS_STATUS_IDLE);
    publisher->ConnectionChanged(online);
}

// The second value is not used by any notification handled here.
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
    // Runs for every notification, unknown kinds included, so the core always re-reads the
    // connection state.
    publisher->UpdateState();
}

void PublishingController::OnNewPicture(const char16_t* path) {
    if (path != nullptr)
        publisher->OnNewPicture(path);
}

void PublishingController::OnAskAnswer(bool yes, const char16_t* path) {
    if (path != nullptr)
        publisher->AskAnswered(yes, path);
}

void PublishingController::OnWatcherProblem(const std::u16string& text) {
    window->notifyProblem(QString::fromStdU16String(text));
    ShowMessageBox(window->messageBoxParent(), QString::fromStdU16String(text), MessageIcon::Error);
}

// Pending maps to Asked; Idle and any value outside the switch give Down.
publishing::Connection PublishingController::ConnectionState() const {
    switch (connection.GetState()) {
    case ConnState::Connected:
        return publishing::Connection::Up;
    case ConnState::Pending:
        return publishing::Connection::Asked;
    case ConnState::Idle:
        break;
    }
    return publishing::Connection::Down;
}

void PublishingController::Connect() {
    // A connection already pending or up is left alone, so repeated calls start nothing new.
    if (connection.GetState() != ConnState::Idle)
        return;
    // The request names the address's own scheme; an address without one is http.
    const QString address = QString::fromStdU16String(defaultServiceHost());
    connection.Connect(
        address.contains(QStringLiteral("://")) ? address : QStringLiteral("http://") + address,
        this, MSG_CONNECTION);
}

void PublishingController::Release() {
    // Read before Release, which changes the state; releasing an idle connection leaves the status
    // line as it was.
    const bool held = connection.GetState() != ConnState::Idle;
    connection.Release();
    if (held)
        SetStatusWord(IDS_STATUS_IDLE);
}

bool PublishingController::Metered() const {
    return connections->isMetered();
}

void PublishingController::ShowState(const PublishingState& state) {
    // Skips the window call when the state has not changed.
    if (state != shownState) {
        shownState = state;
        window->showPublishingState(state);
    }
    // While pictures wait and none is sent, the progress line says how many and why.
    const QString line = WaitingLine(state);
    if (line == waitingLine)
        return;
    // Once an upload starts, its own progress follows.
    window->setProgressText(line.isEmpty() ? NoProgressLine() : line);
    // When the line goes from text to empty, the progress line is reset once; while it stays empty
    // nothing is written, so an upload's own progress is not overwritten.
    waitingLine = line;
}

void PublishingController::ShowProgress(
    const std::optional<publishing::UploadSession::Progress>& progress) {
    window->setProgressText(
        progress ? ProgressLine(progress->fileName, progress->percent, progress->preparing)
                 : NoProgressLine());
    // The upload's line has replaced the waiting line, so a later ShowState writes the waiting
    // line again even if its text is unchanged.
    waitingLine.clear();
}

void PublishingController::ShowError(const std::u16string& text) {
    ShowMessageBox(window->messageBoxParent(), QString::fromStdU16String(text), MessageIcon::Error);
}

bool PublishingController::IsActive() const {
    return window->isActive();
}

void PublishingController::AskToPublish(const std::u16string& path) {
    window->askToPublish(path);
}

void PublishingController::ShowPublishedBefore(
    const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&
        published) {
    window->showPublishedBefore(published);
}

void PublishingController::QueueNotRead(const std::string& file, const std::string& reason) {
    ShowMessageBox(window->messageBoxParent(),
                   resourceText(IDS_QUEUE_NOT_READ).arg(DisplayName(file), DisplayName(reason)),
                   MessageIcon::Error);
}

bool PublishingController::AskTrust(const http::CertificateDetails& certificate) {
    // Only a changed certificate is announced before the dialog; the dialog's answer is the
    // result.
    if (certificate.problem == http::CertificateProblem::Changed)
        window->notifyCertificateChanged(
            QString::fromStdString(http::certificateProblemSentence(certificate)));
    return AskToTrustCertificate(window->messageBoxParent(), certificate);
}

void PublishingController::Later(std::function<void()> work) {
    // Queued to this object: dropped, not run, once it is gone.
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void PublishingController::SetStatusWord(unsigned word) {
    // The status prefix and the word are joined into the whole line.
    window->setStatusText(resourceText(IDS_PUBLISHING_STATUS) + resourceText(word));
}

bool PublishingController::event(QEvent* event) {
    auto* message = dynamic_cast<ProgramEvent*>(event);
    if (message == nullptr)
        return QObject::event(event);
    // Every message's second value is read as a path; for MSG_CONNECTION the raw value is passed
    // on instead.
    const auto path = reinterpret_cast<const char16_t*>(message->second());
    switch (message->message()) {
    case MSG_CONNECTION:
        OnConnectionNotify(static_cast<std::uint32_t>(message->first()), message->second());
        return true;
    case MSG_NEW_PICTURE:
        OnNewPicture(path);
        return true;
    case MSG_ASK_ANSWER:
        OnAskAnswer(message->first() != 0, path);
        return true;
    case MSG_PATH_MOVED:
        // first holds the old path and second the new one; both must be non-null.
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

// The lambdas hold the queue by reference, so it must outlive the returned link.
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
