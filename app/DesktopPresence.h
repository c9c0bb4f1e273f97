#pragma once

#include "DesktopShell.h"
#include "PublishingState.h"

#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;

// What the tray icon's menu runs; the main window's.
struct DesktopCommands {
    std::function<void()> show;
    // Asks for publishing to be paused (true) or resumed; true when the choice was kept.
    std::function<bool(bool pause)> setPaused;
    std::function<void()> openGallery;
    std::function<void()> settings;
    std::function<void()> quit;
    // Shown only while they make sense: no account or a refused one, a declined certificate.
    std::function<void()> signIn;
    std::function<void()> reviewCertificate;
    // The tray host went away while the icon was shown: a window hidden to it must come back.
    std::function<void()> trayGone;
};

// The program's place on a desktop beside its window: the tray icon, whose look and tool tip
// follow the publishing state and whose menu holds Show Lumivista, Pause publishing (or
// Resume), Open my gallery, Settings and Quit; and the notifications, with the tray's message
// and then nothing (the window's own message at its next activation) as the fallbacks. A tray
// host that starts later (a panel that comes up after the program) gets the icon then.
class DesktopPresence final {
public:
    // Neither the tray nor the notifier may be null; both outlive this object.
    DesktopPresence(TrayIcon* tray, DesktopNotifier* notifier, DesktopCommands commands);
    ~DesktopPresence();

    DesktopPresence(const DesktopPresence&) = delete;
    DesktopPresence& operator=(const DesktopPresence&) = delete;

    // True while the icon is shown in a running tray host: the window then hides to the tray
    // instead of minimising. Never true while no icon could bring the window back.
    bool HasTray() const;
    // Shows the icon with its menu where a tray host runs, and from then on whenever one comes.
    void Start(bool paused);
    void ShowPaused(bool paused);
    // "Sign in..." and "Review the service's certificate..." are in the menu while wanted.
    void ShowChoices(bool signIn, bool reviewCertificate);
    // The icon's look and tool tip for the state; `detail` is the progress line, which names
    // the picture being sent and its percentage, or the count waiting and why.
    void ShowState(const PublishingState& state, const QString& detail);

    // A notification, or the tray's message where no notification service runs. `shown` runs
    // once, possibly before Notify returns, with false when neither could show it.
    void Notify(const QString& title, const QString& text, const QString& actionLabel = {},
                std::function<void()> action = {}, std::function<void(bool)> shown = {});

    // The menu, for tests.
    QMenu* Menu() const { return menu.get(); }

private:
    // Shows the icon when a tray host has come, and tells the window when it has gone.
    void FollowTray();

    TrayIcon* tray;
    DesktopNotifier* notifier;
    DesktopCommands commands;
    std::unique_ptr<QMenu> menu;
    QAction* pauseAction = nullptr;
    QAction* signInAction = nullptr;
    QAction* reviewAction = nullptr;
    // Where the choices shown at times go: before the separator above Quit.
    QAction* quitSeparator = nullptr;
    bool paused = false;
    bool iconShown = false;
    // What the icon shows, kept for a tray host that comes later.
    PublishingState shownState;
    QString shownDetail;
    // Expires with this object: a notification's answer that comes later finds it gone.
    std::shared_ptr<int> lifetime = std::make_shared<int>();
};
