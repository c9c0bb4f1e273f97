#include "CMainWnd.h"

#include "CImagePrivacy.h"
#include "CSettingsDlg.h"
#include "CWelcomeDlg.h"
#include "FilePicker.h"
#include "Menus.h"
#include "MessageBoxes.h"
#include "ModalRun.h"
#include "ProgramMessages.h"
#include "PublishingStateText.h"
#include "ResourceStrings.h"
#include "SoftKeyBar.h"
#include "StartupShortcut.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QStandardPaths>
#include <QString>
#include <QThread>
#include <QVBoxLayout>

namespace {

// The status display's geometry in the client area: 3-pixel margins, and two lines of 24
// pixels above the list.
constexpr int margin = 3;
constexpr int lineHeight = 24;

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

// The platform's pictures or videos folder when the user has one, else the home folder.
QString startingFolder(QStandardPaths::StandardLocation location) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return folder;
    return QDir::homePath();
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
    publishing.reset();
    if (watcher != nullptr)
        watcher->StopWatching();
    watcher.reset();
}

bool CMainWnd::Create(bool visible) {
    setWindowTitle(resourceText(IDS_APP_TITLE));
    // The frame comes up maximised, as a phone's full-screen window does; a start at login
    // then minimises it without showing it first.
    setWindowState(windowState() | Qt::WindowMaximized);
    if (OnCreate() == -1)
        return false;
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
    client->installEventFilter(this);
    LayOut();
    connect(statusList.Control()->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { UpdateDontSend(); });
    UpdateDontSend();

    // Without a registered account the window refuses to exist, and the program ends.
    if (!CheckRegistration(settings, options.registration))
        return -1;

    mode = settings->getOperatingMode();
    privacy = settings->getPrivacy();
    publishing->SetMode(mode);
    publishing->SetPublishOverMetered(settings->getPublishOverMetered());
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
    progressLabel->setGeometry(margin, margin + lineHeight, lineWidth, lineHeight);
    const int listTop = margin + 2 * lineHeight;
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
    if (!activated)
        return;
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

void CMainWnd::closeEvent(QCloseEvent* event) {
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

void CMainWnd::OnCommand(unsigned command) {
    switch (command) {
    case ID_EXIT:
        OnExit();
        break;
    case ID_ADD_PHOTO:
        OnAddPhoto();
        break;
    case ID_ADD_VIDEO:
        OnAddVideo();
        break;
    case ID_DONT_SEND:
        OnDontSend();
        break;
    case ID_SETTINGS:
        OnSettings();
        break;
    case ID_IMAGE_PRIVACY:
        OnImagePrivacy();
        break;
    default:
        break;
    }
}

void CMainWnd::OnExit() {
    // The program goes on publishing in the background; only closing the window ends it.
    showMinimized();
}

void CMainWnd::OnAddPhoto() {
    FilePickerRequest request;
    request.title = resourceText(IDS_SELECT_PHOTO);
    request.folder = startingFolder(QStandardPaths::PicturesLocation);
    request.nameFilters = {resourceText(IDS_PICTURES_FILTER) + QStringLiteral(" (*.jpg)")};
    request.thumbnails = true;
    for (const QString& path : PickFiles(this, request))
        publishing->Enqueue(path.toStdU16String());
}

void CMainWnd::OnAddVideo() {
    FilePickerRequest request;
    request.title = resourceText(IDS_SELECT_VIDEO);
    request.folder = startingFolder(QStandardPaths::MoviesLocation);
    request.nameFilters = {QStringLiteral("(*.3gp)"), QStringLiteral("(*.mp4)"),
                           QStringLiteral("(*.avi)")};
    for (const QString& path : PickFiles(this, request))
        publishing->Enqueue(path.toStdU16String());
}

void CMainWnd::OnDontSend() {
    const CStatusList::Key key = statusList.FocusedKey();
    std::u16string path;
    // A published picture is no longer the queue's: there is nothing to take off.
    if (key == nullptr || statusList.IsPublished(key) || !statusList.PathOfKey(key, path) ||
        path.empty())
        return;
    publishing->Dequeue(path);
}

void CMainWnd::OnSettings() {
    const bool overMetered = publishing->GetPublishOverMetered();
    CSettingsDlg dialog(mode, overMetered, this);
    if (RunModal(dialog) != SoftKeyDialog::resultOk)
        return;
    if (dialog.selectedPublishOverMetered() != overMetered) {
        // As with the mode: a choice that did not reach the settings file is not applied.
        if (settings->setPublishOverMetered(dialog.selectedPublishOverMetered()))
            publishing->SetPublishOverMetered(dialog.selectedPublishOverMetered());
        else
            ShowMessageBox(this, resourceText(IDS_METERED_CHOICE_NOT_SAVED), MessageIcon::Error);
    }
    if (dialog.selectedMode() == mode)
        return;
    // A choice that did not reach the settings file would be lost at the next start while the
    // user believes it kept: the mode in force stays as it was, and the user is told.
    if (!settings->setOperatingMode(dialog.selectedMode())) {
        ShowMessageBox(this, resourceText(IDS_MODE_NOT_SAVED), MessageIcon::Error);
        return;
    }
    mode = dialog.selectedMode();
    publishing->SetMode(mode);
    FollowMode();
}

void CMainWnd::OnImagePrivacy() {
    CImagePrivacy dialog(privacy, this);
    if (RunModal(dialog) != SoftKeyDialog::resultOk || dialog.selectedPrivacy() == privacy)
        return;
    // Every upload reads the privacy from the settings file: one that was not saved would not
    // apply, whatever the window said.
    if (!settings->setPrivacy(dialog.selectedPrivacy())) {
        ShowMessageBox(this, resourceText(IDS_PRIVACY_NOT_SAVED), MessageIcon::Error);
        return;
    }
    privacy = dialog.selectedPrivacy();
    FollowMode();
}

void CMainWnd::FollowMode() {
    if (mode == Manual) {
        if (IsWatching()) {
            watcher->StopWatching();
            UpdateStartupShortcut(false);
        }
    } else if (!IsWatching()) {
        // Nothing made while publishing was manual is news.
        watcher->MovePointToNow();
        StartWatching();
        UpdateStartupShortcut(true);
    }
}

bool CMainWnd::StartWatching(bool catchUpFirst) {
    return watcher->StartWatching(publishing.get(), MSG_NEW_PICTURE,
                                  QDir::homePath().toStdU16String(), catchUpFirst);
}

PublishingWindow::ListKey CMainWnd::addListEntry(const std::u16string& path) {
    return statusList.AddItem(path);
}

std::vector<PublishingWindow::ListKey> CMainWnd::addListEntries(std::vector<std::u16string> paths) {
    const std::size_t count = paths.size();
    const std::vector<CStatusList::Key> added = statusList.AddItems(std::move(paths));
    std::vector<ListKey> keys(added.begin(), added.end());
    // The list refused them all (it has no control yet): each has no entry.
    keys.resize(count, nullptr);
    return keys;
}

void CMainWnd::removeListEntry(ListKey key) {
    statusList.RemoveByKey(static_cast<CStatusList::Key>(key));
}

void CMainWnd::showPublishingState(const PublishingState& state) {
    shownState = state;
    const PictureText text = DescribePicture({}, state);
    statusList.SetQueueState(state.waiting == 0 ? QString() : text.line, text.detail);
    // A gone picture's entry has been shown; it leaves once publishing goes on.
    if (state.activity == PublishingState::Activity::Sending)
        statusList.RemoveGone();
}

void CMainWnd::setListEntryState(ListKey key, const PictureState& state) {
    const auto entry = static_cast<CStatusList::Key>(key);
    if (state.kind == PictureState::Kind::Queued) {
        statusList.SetItemState(entry, {}, {});
        return;
    }
    const PictureText text = DescribePicture(state, shownState);
    statusList.SetItemState(entry, text.line, text.detail);
    if (state.kind == PictureState::Kind::Refused)
        statusList.MoveToEndOfQueue(entry);
}

void CMainWnd::markPublished(ListKey key, std::chrono::system_clock::time_point when) {
    const PictureText text = DescribePicture({PictureState::Kind::Published, 0, when, {}}, {});
    statusList.MarkPublished(static_cast<CStatusList::Key>(key), text.line);
    UpdateDontSend();
}

void CMainWnd::markGone(ListKey key) {
    const PictureText text = DescribePicture({PictureState::Kind::Gone, 0, {}, {}}, {});
    statusList.MarkGone(static_cast<CStatusList::Key>(key), text.line);
}

void CMainWnd::UpdateDontSend() {
    if (menuBar == nullptr)
        return;
    const CStatusList::Key key = statusList.FocusedKey();
    menuBar->setCommandEnabled(ID_DONT_SEND, key == nullptr || !statusList.IsPublished(key));
}

void CMainWnd::setStatusText(const QString& text) {
    if (statusLabel != nullptr)
        statusLabel->setText(text);
}

void CMainWnd::setProgressText(const QString& text) {
    if (progressLabel != nullptr)
        progressLabel->setText(text);
}

void CMainWnd::showNotice(const QString& text) {
    // On the progress line, which the next upload's progress replaces.
    setProgressText(text);
}

void CMainWnd::askToPublish(const std::u16string& path) {
    // The controller is the receiver of the answers (MSG_ASK_ANSWER).
    askWindow.Ask(publishing.get(), path);
}
