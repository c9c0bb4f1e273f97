#include "CMainWnd.h"

#include "CWelcomeDlg.h"
#include "DBusNotifier.h"
#include "Menus.h"
#include "MessageBoxes.h"
#include "ProgramMessages.h"
#include "PublishingStateText.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "SoftKeyBar.h"
#include "StartupShortcut.h"
#include "StringIds.h"
#include "SystemTray.h"
#include "TextConversion.h"
#include "WindowPlacement.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The status display's geometry in the client area: 3-pixel margins, and two lines of 24
// pixels above the list.
constexpr int margin = 3;
constexpr int lineHeight = 24;

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

QLabel* makeStatusLine(QWidget* parent, const QString& name, const QString& text) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // A file name may look like markup; it must show as it is.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

QUrl GalleryAddress(const std::u16string& serviceAddress, const std::u16string& basePath,
                    const std::u16string& account) {
    const auto address = splitServiceAddress(WideToUtf8(serviceAddress));
    if (!address || account.empty())
        return {};
    // The gallery is served as the service is: over https when its address says so.
    const unsigned short defaultPort = address->secure ? 443 : 80;
    QString text = QString::fromLatin1(address->secure ? "https://" : "http://");
    // An IPv6 address goes in brackets, as in any URL.
    const QString host = QString::fromStdString(address->host);
    text += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    if (address->port != defaultPort)
        text += QLatin1Char(':') + QString::number(address->port);
    // Each part is encoded apart: a "/" in the base path separates its folders, but one in the
    // account name is part of the name.
    text += QString::fromLatin1(
        QUrl::toPercentEncoding(QString::fromStdU16String(basePath), QByteArrayLiteral("/")));
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    text += QStringLiteral("u/") +
            QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdU16String(account)));
    return QUrl(text, QUrl::StrictMode);
}

CMainWnd::CMainWnd(SettingsStore* settings, MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent), settings(settings), options(std::move(options)),
      askWindow(MSG_ASK_ANSWER) {
    PublishingOptions publishingOptions = this->options.publishing;
    publishingOptions.registration = this->options.registration;
    if (publishingOptions.watchedTree.empty())
        publishingOptions.watchedTree = WideToUtf8(QDir::homePath().toStdU16String());
    publishing = std::make_unique<PublishingController>(settings, this,
                                                        std::move(publishingOptions), nullptr);
}

CMainWnd::~CMainWnd() {
    RememberGeometry();
    // The watcher goes before the controller: its clean stop keeps how far it watched in the
    // controller's queue file, and a catch-up it asked for reports to it, not to the queue.
    if (watcher != nullptr)
        watcher->StopWatching();
    watcher.reset();
    publishing.reset();
}

bool CMainWnd::Create(bool visible) {
    setWindowTitle(resourceText(IDS_APP_TITLE));
    const QRect available =
        options.screenArea ? *options.screenArea : placement::AvailableArea(*this);
    desktop = !available.isEmpty() && !placement::IsPhoneSized(available);
    if (options.screenArea)
        askWindow.setScreenArea(available, available);
    if (desktop) {
        std::optional<QRect> remembered;
        if (const auto stored = settings->getWindowGeometry())
            remembered = QRect(stored->x, stored->y, stored->width, stored->height);
        setGeometry(placement::DesktopMainWindow(available, remembered));
    } else {
        // The frame comes up maximised, as a phone's full-screen window does; a start at login
        // then minimises it without showing it first.
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    if (OnCreate() == -1) {
        desktop = false; // nothing to remember of a window that never was
        return false;
    }
    StartDesktopPresence();
    if (visible)
        show();
    return true;
}

int CMainWnd::OnCreate() {
    auto* frame = new QWidget(this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    client = new QWidget(frame);
    client->setObjectName(QStringLiteral("client"));
    layout->addWidget(client, 1);
    menuBar = new SoftKeyBar(frame);
    layout->addWidget(menuBar);
    setCentralWidget(frame);
    if (!menuBar->create(IDR_MAIN_MENU))
        return -1;
    connect(menuBar, &SoftKeyBar::commandTriggered, this,
            [this](unsigned command) { OnCommand(command); });

    statusLabel =
        makeStatusLine(client, QStringLiteral("statusLabel"),
                       resourceText(IDS_PUBLISHING_STATUS) + resourceText(IDS_STATUS_IDLE));
    progressLabel =
        makeStatusLine(client, QStringLiteral("progressLabel"),
                       resourceText(IDS_PUBLISHING_PROGRESS) + resourceText(IDS_PROGRESS_NONE));
    if (!statusList.CreateControl(QRect(), client, statusListId))
        return -1;
    if (desktop) {
        statusList.UseDesktopLayout(devicePixelRatioF());
        // A desktop window is narrower than the phone's screen was wide: a long line (the
        // count waiting and why) goes on over as many lines as it needs.
        progressLabel->setWordWrap(true);
    }
    client->installEventFilter(this);
    LayOut();
    connect(statusList.Control()->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { UpdateDontSend(); });
    connect(statusList.Control()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateDontSend(); });
    // The desktop's keys beside the soft keys: Delete for "Don't send these photos", Ctrl+Q to
    // quit.
    auto* dontSend = new QAction(this);
    dontSend->setShortcut(QKeySequence::Delete);
    connect(dontSend, &QAction::triggered, this, [this] { OnCommand(ID_DONT_SEND); });
    addAction(dontSend);
    auto* quit = new QAction(this);
    // Written out: the standard Quit key is empty under some platform themes.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] { Quit(); });
    addAction(quit);
    UpdateDontSend();
    const auto makeAction = [this](unsigned text, void (CMainWnd::*handler)()) {
        auto* action = new QAction(resourceText(text), this);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    tryAgainAction = makeAction(IDS_MENU_TRY_AGAIN, &CMainWnd::OnTryAgain);
    signInAction = makeAction(IDS_MENU_SIGN_IN, &CMainWnd::OnSignInAgain);
    reviewAction = makeAction(IDS_MENU_REVIEW_CERTIFICATE, &CMainWnd::OnReviewCertificate);

    // Without a registered account the window refuses to exist, and the program ends.
    if (!CheckRegistration(settings, options.registration))
        return -1;
    // The welcome page may have run its own event loop, in which the queue read back found no
    // account to send with: what waits goes now.
    publishing->OnRegistrationChecked(true);

    mode = settings->getOperatingMode();
    privacy = settings->getPrivacy();
    publishing->SetMode(mode);
    publishing->SetPublishOverMetered(settings->getPublishOverMetered());
    publishing->SetPaused(settings->getPublishingPaused());
    watcher = std::make_unique<CPictureWatcher>(options.watcher);
    watcher->SetCatchUp(CatchUpThrough(publishing->StoredQueue()));
    if (mode != Manual) {
        UpdateStartupShortcut(true);
        // What was made while the program was stopped is published or asked about as new.
        StartWatching(true);
    } else {
        UpdateStartupShortcut(false);
    }
    return 0;
}

void CMainWnd::LayOut() {
    const int width = client->width();
    const int height = client->height();
    const int lineWidth = width - 2 * margin;
    statusLabel->setGeometry(margin, margin, lineWidth, lineHeight);
    const int progressHeight = progressLabel->wordWrap()
                                   ? std::max(lineHeight, progressLabel->heightForWidth(lineWidth))
                                   : lineHeight;
    progressLabel->setGeometry(margin, margin + lineHeight, lineWidth, progressHeight);
    const int listTop = margin + lineHeight + progressHeight;
    if (QListView* list = statusList.Control())
        list->setGeometry(margin, listTop, lineWidth, height - margin - listTop);
}

bool CMainWnd::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client && event->type() == QEvent::Resize)
        LayOut();
    return QMainWindow::eventFilter(watched, event);
}

void CMainWnd::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
        OnActivate(isActiveWindow());
}

void CMainWnd::OnActivate(bool activated) {
    active = activated;
    if (!activated) {
        // A failure or a refused account the user saw in the window is told once the window is
        // left while it lasts.
        NotifyFailure();
        NotifySignIn();
        return;
    }
    // Taken now, so that it is shown once however often the window is activated meanwhile; shown
    // once the activation has been handled, since the message box's own event loop would
    // otherwise run inside it.
    const std::u16string message = publishing->TakePendingMessage();
    if (message.empty())
        return;
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromStdU16String(message)] {
            ShowMessageBox(this, text, MessageIcon::Error);
        },
        Qt::QueuedConnection);
}

void CMainWnd::RememberGeometry() {
    if (!desktop)
        return;
    // A window the user maximised or minimised comes back at the size it had in between.
    QRect geometry =
        isMaximized() || isMinimized() || isFullScreen() ? normalGeometry() : this->geometry();
    if (geometry.isEmpty())
        geometry = this->geometry();
    if (geometry.isEmpty())
        return;
    const StoredGeometry place{geometry.x(), geometry.y(), geometry.width(), geometry.height()};
    if (settings->getWindowGeometry() != place)
        settings->setWindowGeometry(place);
}

void CMainWnd::StartDesktopPresence() {
    tray = options.makeTray ? options.makeTray() : std::make_unique<SystemTray>();
    notifier = options.makeNotifier ? options.makeNotifier() : std::make_unique<DBusNotifier>();
    DesktopCommands commands;
    commands.show = [this] { ShowFromTray(); };
    commands.setPaused = [this](bool pause) { return OnPause(pause); };
    commands.openGallery = [this] { OnOpenGallery(); };
    commands.settings = [this] {
        ShowFromTray();
        // Once the menu has closed: the dialog's own event loop must not run inside it.
        QMetaObject::invokeMethod(
            this, [this] { OnCommand(ID_SETTINGS); }, Qt::QueuedConnection);
    };
    commands.quit = [this] { Quit(); };
    commands.signIn = [this] { OnSignInAgain(); };
    commands.reviewCertificate = [this] { OnReviewCertificate(); };
    commands.trayGone = [this] {
        // A window hidden to a tray that went away could not be brought back: it waits on the
        // task bar instead.
        if (!quitting && isHidden())
            showMinimized();
    };
    presence = std::make_unique<DesktopPresence>(tray.get(), notifier.get(), std::move(commands));
    presence->Start(publishing->IsPaused());
    presence->ShowState(shownState, progressLabel->text());
    // The session's end closes the window: it ends the program, tray or not.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { EndingProgram(); });
}

void CMainWnd::ShowFromTray() {
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void CMainWnd::Quit() {
    quitting = true;
    close();
}

bool CMainWnd::NotifyInBackground(unsigned title, const QString& text,
                                  std::function<void(bool)> shown) {
    if (active || presence == nullptr)
        return false;
    presence->Notify(resourceText(title), text, {}, {}, std::move(shown));
    return true;
}

void CMainWnd::NotifyOnce(Notice CMainWnd::*notice, unsigned title, const QString& text) {
    if (this->*notice != Notice::None)
        return;
    // Marked before asking: the answer may come at once.
    this->*notice = Notice::Asked;
    const bool asked =
        NotifyInBackground(title, text, [window = QPointer<CMainWnd>(this), notice](bool shown) {
            // What ended meanwhile has nothing more to say.
            if (window != nullptr && (*window).*notice == Notice::Asked)
                (*window).*notice = shown ? Notice::Given : Notice::None;
        });
    // Only what was shown counts as told: otherwise the next chance tells it.
    if (!asked)
        this->*notice = Notice::None;
}

void CMainWnd::NotifyFailure() {
    using Reason = PublishingState::Reason;
    if (shownState.reason != Reason::Retrying && shownState.reason != Reason::Paused)
        return;
    NotifyOnce(&CMainWnd::failureNotice, IDS_NOTIFY_FAILING_TITLE, WaitingLine(shownState));
}

void CMainWnd::NotifySignIn() {
    if (shownState.reason != PublishingState::Reason::SignIn)
        return;
    NotifyOnce(&CMainWnd::signInNotice, IDS_NOTIFY_REJECTED_TITLE,
               resourceText(IDS_NOTIFY_REJECTED));
}

void CMainWnd::HideToTray() {
    hide();
    if (settings->getTrayHintShown() || trayHintAsked || presence == nullptr)
        return;
    trayHintAsked = true;
    presence->Notify(resourceText(IDS_NOTIFY_TRAY_TITLE), resourceText(IDS_NOTIFY_TRAY), {}, {},
                     [window = QPointer<CMainWnd>(this)](bool shown) {
                         if (window == nullptr)
                             return;
                         window->trayHintAsked = false;
                         if (shown)
                             window->settings->setTrayHintShown();
                     });
}

void CMainWnd::notifyProblem(const QString& text) {
    NotifyInBackground(IDS_NOTIFY_WATCHING_TITLE, text);
}

void CMainWnd::notifyCertificateChanged(const QString& text) {
    NotifyInBackground(IDS_NOTIFY_CERTIFICATE_TITLE, text);
}

void CMainWnd::closeEvent(QCloseEvent* event) {
    RememberGeometry();
    // With a tray the program goes on in the background; only Quit, a termination signal or
    // the session's end close it.
    if (HasTray() && !quitting) {
        event->ignore();
        HideToTray();
        return;
    }
    // Closing the main window is how the program ends, whatever else is open: a question left
    // unanswered stays unanswered, and a dialog or message box open meanwhile ends with the
    // event loops. The application's own quitting on its last window would wait for those.
    event->accept();
    askWindow.Close();
    // Only a running event loop can be ended; telling none to end would make the next one
    // return at once.
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

PublishingWindow::ListKey CMainWnd::addListEntry(const SharedPath& path) {
    const std::vector<CStatusList::Key> added = statusList.AddItems(std::vector<SharedPath>{path});
    return added.empty() ? nullptr : added.front();
}

std::vector<PublishingWindow::ListKey> CMainWnd::addListEntries(std::vector<SharedPath> paths) {
    const std::size_t count = paths.size();
    const std::vector<CStatusList::Key> added = statusList.AddItems(std::move(paths));
    std::vector<ListKey> keys(added.begin(), added.end());
    // The list refused them all (it has no control yet): each has no entry.
    keys.resize(count, nullptr);
    return keys;
}

void CMainWnd::removeListEntry(ListKey key) {
    refusedForGood.erase(static_cast<CStatusList::Key>(key));
    statusList.RemoveByKey(static_cast<CStatusList::Key>(key));
    UpdateDontSend();
}

void CMainWnd::showPublishingState(const PublishingState& state) {
    using Reason = PublishingState::Reason;
    shownState = state;
    if (state.waiting == 0)
        failureNotice = Notice::None;
    if (state.reason != Reason::SignIn)
        signInNotice = Notice::None;
    // Once per burst of failures, however often the picture is tried again; the error itself
    // waits for the window as before.
    NotifyFailure();
    NotifySignIn();
    if (presence != nullptr)
        presence->ShowState(state, progressLabel != nullptr ? progressLabel->text() : QString());
    UpdatePublishingActions();
    const PictureText text = DescribePicture({}, state);
    statusList.SetQueueState(state.waiting == 0 ? QString() : text.line, text.detail);
    // A gone picture's entry has been shown; it leaves once publishing goes on.
    if (state.activity == PublishingState::Activity::Sending)
        statusList.RemoveGone();
}

void CMainWnd::setListEntryState(ListKey key, const PictureState& state) {
    const auto entry = static_cast<CStatusList::Key>(key);
    if (state.kind == PictureState::Kind::RefusedForGood)
        refusedForGood.insert(entry);
    else
        refusedForGood.erase(entry);
    UpdatePublishingActions();
    if (state.kind == PictureState::Kind::Queued) {
        statusList.SetItemState(entry, {}, {});
        return;
    }
    const PictureText text = DescribePicture(state, shownState);
    statusList.SetItemState(entry, text.line, text.detail);
    if (state.kind == PictureState::Kind::Refused ||
        state.kind == PictureState::Kind::RefusedForGood)
        statusList.MoveToEndOfQueue(entry);
}

void CMainWnd::markPublished(ListKey key, std::chrono::system_clock::time_point when) {
    const PictureText text = DescribePicture({PictureState::Kind::Published, 0, when, {}}, {});
    statusList.MarkPublished(static_cast<CStatusList::Key>(key), text.line);
    UpdateDontSend();
    failureNotice = Notice::None;
    // The first picture goes out private: where it went is said once, with the way there.
    if (presence == nullptr || settings->getGalleryHintShown() || galleryHintAsked)
        return;
    galleryHintAsked = true;
    presence->Notify(
        resourceText(IDS_NOTIFY_FIRST_TITLE), resourceText(IDS_NOTIFY_FIRST),
        resourceText(IDS_TRAY_GALLERY),
        [window = QPointer<CMainWnd>(this)] {
            if (window != nullptr)
                window->OnOpenGallery();
        },
        [window = QPointer<CMainWnd>(this)](bool shown) {
            if (window == nullptr)
                return;
            window->galleryHintAsked = false;
            if (shown)
                window->settings->setGalleryHintShown();
        });
}

void CMainWnd::showPublishedBefore(
    const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&
        published) {
    std::vector<SharedPath> paths;
    std::vector<QString> lines;
    for (const auto& [path, when] : published) {
        paths.emplace_back(path);
        lines.push_back(DescribePicture({PictureState::Kind::Published, 0, when, {}}, {}).line);
    }
    statusList.AddPublishedBefore(std::move(paths), lines);
    UpdateDontSend();
}

void CMainWnd::markGone(ListKey key) {
    const PictureText text = DescribePicture({PictureState::Kind::Gone, 0, {}, {}}, {});
    statusList.MarkGone(static_cast<CStatusList::Key>(key), text.line);
}

void CMainWnd::setStatusText(const QString& text) {
    if (statusLabel != nullptr)
        statusLabel->setText(text);
}

void CMainWnd::setProgressText(const QString& text) {
    if (progressLabel != nullptr) {
        progressLabel->setText(text);
        if (progressLabel->wordWrap())
            LayOut();
    }
    if (presence != nullptr)
        presence->ShowState(shownState, text);
}

void CMainWnd::showNotice(const QString& text) {
    // On the progress line, which the next upload's progress replaces.
    setProgressText(text);
}

void CMainWnd::askToPublish(const std::u16string& path) {
    // The controller is the receiver of the answers (MSG_ASK_ANSWER).
    askWindow.Ask(publishing.get(), path);
}
