#pragma once

#include "CAskToPublishWindow.h"
#include "CPictureWatcher.h"
#include "CStatusList.h"
#include "DesktopPresence.h"
#include "DesktopShell.h"
#include "PublishingController.h"
#include "PublishingWindow.h"
#include "RegistrationOptions.h"
#include "SettingsStore.h"

#include <QMainWindow>
#include <QRect>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QCloseEvent;
class QEvent;
class QLabel;
class SoftKeyBar;

// What the main window takes from its surroundings; the defaults are the real ones. Tests put
// in a scripted connection service and timers of their own.
struct MainWindowOptions {
    // For the welcome page, at creation and after the service rejected the account.
    RegistrationOptions registration;
    // The publishing controller's; its registration options are the ones above.
    PublishingOptions publishing;
    PictureWatcherOptions watcher;
    // The screen's available area the window lays itself out for; by default that of the
    // screen it is on. Tests give a phone's or a desktop's.
    std::optional<QRect> screenArea;
    // The tray icon, the desktop's notifications and the web browser; by default the
    // desktop's own. Tests put in fakes.
    std::function<std::unique_ptr<TrayIcon>()> makeTray;
    std::function<std::unique_ptr<DesktopNotifier>()> makeNotifier;
    std::function<bool(const QUrl&)> openUrl;
};

// The address of the account's own page in the web gallery: the service's address, the
// account's base path, "/u/" and the account name, each percent-encoded as a URL path needs.
QUrl GalleryAddress(const std::u16string& serviceAddress, const std::u16string& basePath,
                    const std::u16string& account);

// The program's main window: two status lines over the list of pictures waiting to be
// published, and the soft keys "Exit" and "Options". It owns everything that lives for the
// whole run (the publishing controller with the queue, the upload and the data connection; the
// new-picture watcher; the ask-to-publish window) and feeds the controller from the menu's
// pickers and "Don't send these photos". Where a tray icon can be shown, "Exit" and closing the
// window hide it to the tray and the program goes on; the tray menu's Quit, a termination
// signal and the end of the session end it. Without a tray "Exit" minimises the window and
// closing it ends the program.
class CMainWnd final : public QMainWindow, public PublishingWindow {
    Q_OBJECT

public:
    // The status list's control id.
    static constexpr int statusListId = 1003;

    // The settings belong to the application object and outlive the window.
    explicit CMainWnd(SettingsStore* settings, MainWindowOptions options = {},
                      QWidget* parent = nullptr);
    // Stops the watcher first, which keeps how far it watched in the controller's queue, then
    // destroys the publishing controller: its running upload is cancelled and its worker
    // waited for, so that no listener call reaches a window being destroyed.
    ~CMainWnd() override;

    CMainWnd(const CMainWnd&) = delete;
    CMainWnd& operator=(const CMainWnd&) = delete;
    CMainWnd(CMainWnd&&) = delete;
    CMainWnd& operator=(CMainWnd&&) = delete;

    // Titles the window and builds its contents through OnCreate. On a phone-sized screen the
    // window is maximised; on a desktop it takes the place and size it had when it last went
    // away, or a default size in the middle of the screen. A window created visible
    // appears at once; one created hidden stays hidden until the caller shows it, so that a
    // start at login can bring it up minimised without it ever appearing in the normal state.
    // False when OnCreate refused the creation.
    bool Create(bool visible);

    // The menu's commands (resources/Menus.h), as the soft keys run them.
    void OnCommand(unsigned command);

    // True where the tray icon is shown, so that the window can hide to it.
    bool HasTray() const { return presence != nullptr && presence->HasTray(); }
    // Brings the window back from the tray or from being minimised, as it was.
    void ShowFromTray();
    // Ends the program, tray or not: the tray menu's Quit.
    void Quit();
    // The program is ending (a termination signal, the end of the session): the close that
    // follows ends it rather than hiding the window to the tray.
    void EndingProgram() { quitting = true; }
    // The tray and notifications; null before creation. For tests.
    DesktopPresence* desktopPresence() const { return presence.get(); }

    // What the window drives; for tests.
    PublishingController& controller() { return *publishing; }
    CStatusList& list() { return statusList; }
    SoftKeyBar* softKeys() const { return menuBar; }
    CAskToPublishWindow& askToPublishWindow() { return askWindow; }
    OperatingMode GetMode() const { return mode; }
    Privacy GetPrivacy() const { return privacy; }
    bool IsWatching() const { return watcher != nullptr && watcher->IsWatching(); }
    // Null before creation.
    const CPictureWatcher* pictureWatcher() const { return watcher.get(); }

    // PublishingWindow.
    ListKey addListEntry(const SharedPath& path) override;
    std::vector<ListKey> addListEntries(std::vector<SharedPath> paths) override;
    void removeListEntry(ListKey key) override;
    void showPublishingState(const PublishingState& state) override;
    void setListEntryState(ListKey key, const PictureState& state) override;
    void markPublished(ListKey key, std::chrono::system_clock::time_point when) override;
    void showPublishedBefore(
        const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>&
            published) override;
    void markGone(ListKey key) override;
    void setStatusText(const QString& text) override;
    void setProgressText(const QString& text) override;
    void showNotice(const QString& text) override;
    void askToPublish(const std::u16string& path) override;
    void notifyProblem(const QString& text) override;
    void notifyCertificateChanged(const QString& text) override;
    bool isActive() const override { return active; }
    // True when the window is laid out for a desktop screen rather than a phone's.
    bool OnDesktop() const { return desktop; }
    // Stores the window's place and size on a desktop, for the next start; a phone's window
    // keeps nothing.
    void RememberGeometry();
    QWidget* messageBoxParent() override { return this; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether a notification has been given; asked while its answer is awaited.
    enum class Notice { None, Asked, Given };

    // Builds the window's contents. 0 lets the creation go on; -1 refuses it.
    int OnCreate();
    void OnActivate(bool activated);
    // The commands of the menus and what they change, in CMainWndCommands.cpp.
    void OnExit();
    void OnAddPhoto();
    void OnAddVideo();
    void OnDontSend();
    void OnSettings();
    void OnImagePrivacy();
    bool OnPause(bool pause);
    void OnOpenGallery();
    // Signs in from the menus, in the registration dialog's sign-in mode: publishing goes on
    // with the account.
    void OnSignInAgain();
    void OnReviewCertificate();
    // The selected picture, refused for good by the service, is tried again.
    void OnTryAgain();
    // The choices that only make sense at times ("Sign in...", "Review the service's
    // certificate...", "Try again") are in the Options menu while they do.
    void UpdatePublishingActions();
    // Sets up the tray icon and the notifications once the window exists.
    void StartDesktopPresence();
    // A notification for what the user should know while the window is not in front. False,
    // and `shown` is not run, while the window is in front: the user sees it there.
    bool NotifyInBackground(unsigned title, const QString& text,
                            std::function<void(bool)> shown = {});
    // A notification given once while *notice is None, which it stays unless it was shown: a
    // notification nothing could show is given again at the next chance.
    void NotifyOnce(Notice CMainWnd::*notice, unsigned title, const QString& text);
    // Tells that uploads fail, once while they do, when the window is not in front.
    void NotifyFailure();
    // Tells that the service refused the account, once while it stays refused, when the window
    // is not in front.
    void NotifySignIn();
    // Hides the window to the tray icon; the first time ever, says that publishing goes on and
    // how to quit.
    void HideToTray();

    // The entry the user selected, or null.
    CStatusList::Key SelectedKey() const;
    // "Don't send these photos" acts on the waiting picture the user selected: off while none
    // is, or a published entry is.
    void UpdateDontSend();
    // Places the status lines and the list in the client area.
    void LayOut();
    // Starts or stops watching for new pictures, and the start-at-login entry with it, when
    // they do not follow the mode in force.
    void FollowMode();
    // Watches the home folder, the user's own part of the file system, for new pictures; the
    // controller receives them (MSG_NEW_PICTURE). With catchUpFirst, also those made since
    // watching last reached.
    bool StartWatching(bool catchUpFirst = false);

    SettingsStore* settings;
    MainWindowOptions options;
    QWidget* client = nullptr;
    QLabel* statusLabel = nullptr;
    CStatusList statusList;
    SoftKeyBar* menuBar = nullptr;
    QAction* signInAction = nullptr;
    QAction* reviewAction = nullptr;
    QAction* tryAgainAction = nullptr;
    // The entries of pictures the service refused for good.
    std::set<CStatusList::Key> refusedForGood;
    // True while this is the active window; false until it is first activated.
    bool active = false;
    bool desktop = false;
    OperatingMode mode = Manual;
    Privacy privacy = Public;
    CAskToPublishWindow askWindow;
    // Made at creation; null before.
    std::unique_ptr<CPictureWatcher> watcher;
    QLabel* progressLabel = nullptr;
    // The publishing state last shown, for the entries that wait with the queue.
    PublishingState shownState;
    std::unique_ptr<TrayIcon> tray;
    std::unique_ptr<DesktopNotifier> notifier;
    std::unique_ptr<DesktopPresence> presence;
    bool quitting = false;
    // Whether the failure of uploads has been told since pictures last went out: the rest of
    // the burst is not.
    Notice failureNotice = Notice::None;
    // The same for the refused account, since the service last refused it.
    Notice signInNotice = Notice::None;
    // A one-time notification is on its way; its answer says whether it is remembered.
    bool galleryHintAsked = false;
    bool trayHintAsked = false;
    // Declared last, so that it goes first (the destructor resets it itself, once the watcher
    // has stopped): its upload worker reports to this window.
    std::unique_ptr<PublishingController> publishing;
};
