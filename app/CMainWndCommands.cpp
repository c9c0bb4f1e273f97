// The main window's commands: the soft keys' Options menu, with the choices shown at times, and
// the tray icon's menu, and what they change in the window and the publishing.
#include "CImagePrivacy.h"
#include "CMainWnd.h"
#include "CRegisterDlg.h"
#include "CSettingsDlg.h"
#include "FilePicker.h"
#include "Menus.h"
#include "MessageBoxes.h"
#include "ModalRun.h"
#include "ProgramMessages.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "SoftKeyBar.h"
#include "StartupShortcut.h"
#include "StringIds.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QListView>
#include <QMenu>
#include <QStandardPaths>
#include <QString>
#include <utility>

namespace {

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

} // namespace

bool CMainWnd::OnPause(bool pause) {
    // A pause that did not reach the settings file would be gone at the next start while the
    // user believes it kept.
    if (!settings->setPublishingPaused(pause)) {
        ShowMessageBox(this, resourceText(IDS_PAUSE_NOT_SAVED), MessageIcon::Error);
        return false;
    }
    publishing->SetPaused(pause);
    return true;
}

void CMainWnd::OnOpenGallery() {
    const QUrl address = GalleryAddress(defaultServiceHost(), settings->getValue(u"appPath"),
                                        settings->getValue(u"account"));
    if (!address.isValid())
        return;
    if (options.openUrl)
        options.openUrl(address);
    else
        QDesktopServices::openUrl(address);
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
    RememberGeometry();
    // The program goes on publishing in the background: in the tray where there is one,
    // minimised where not (and closing the window ends it).
    if (HasTray())
        HideToTray();
    else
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

CStatusList::Key CMainWnd::SelectedKey() const {
    // A current entry the user has not selected (the view makes the first one current when it
    // takes the focus) is no choice of the user's.
    const QListView* list = statusList.Control();
    if (list == nullptr || !list->selectionModel()->isSelected(list->currentIndex()))
        return nullptr;
    return statusList.FocusedKey();
}

void CMainWnd::OnDontSend() {
    const CStatusList::Key key = SelectedKey();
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

void CMainWnd::UpdatePublishingActions() {
    QMenu* options = menuBar != nullptr ? menuBar->findChild<QMenu*>() : nullptr;
    if (options == nullptr || signInAction == nullptr)
        return;
    const CStatusList::Key selected = SelectedKey();
    const std::pair<QAction*, bool> wanted[] = {
        {tryAgainAction, selected != nullptr && refusedForGood.contains(selected)},
        {signInAction, publishing->SignInWanted()},
        {reviewAction, publishing->CertificateDeclined()},
    };
    for (const auto& [action, shown] : wanted) {
        const bool listed = options->actions().contains(action);
        if (shown && !listed)
            options->addAction(action);
        else if (!shown && listed)
            options->removeAction(action);
    }
    if (presence != nullptr)
        presence->ShowChoices(publishing->SignInWanted(), publishing->CertificateDeclined());
}

void CMainWnd::OnSignInAgain() {
    CRegisterDlg dialog(false, settings, this, options.registration);
    const bool accepted = RunModal(dialog) == SoftKeyDialog::resultOk;
    settings->reload();
    publishing->OnRegistrationChecked(accepted && !settings->getValue(u"tid").empty());
    UpdatePublishingActions();
}

void CMainWnd::OnReviewCertificate() {
    publishing->ReviewCertificate();
    UpdatePublishingActions();
}

void CMainWnd::OnTryAgain() {
    const CStatusList::Key key = SelectedKey();
    std::u16string path;
    if (key == nullptr || !refusedForGood.contains(key) || !statusList.PathOfKey(key, path))
        return;
    publishing->TryAgain(path);
}

void CMainWnd::UpdateDontSend() {
    if (menuBar == nullptr)
        return;
    const CStatusList::Key key = SelectedKey();
    menuBar->setCommandEnabled(ID_DONT_SEND, key != nullptr && !statusList.IsPublished(key));
    UpdatePublishingActions();
}
