#pragma once

#include <QString>
#include <functional>

class QMenu;

// What the tray icon shows of publishing.
enum class TrayLook {
    Idle,       // nothing waits
    Publishing, // a picture is being sent
    Waiting,    // pictures wait (for a connection, an unmetered one, the user's resume)
    Attention,  // the user must act: the account was rejected, or sending fails
};

// The desktop's tray icon, as the main window uses it. SystemTray is the real one (a
// StatusNotifierItem on current desktops, the older system tray elsewhere); tests put in a
// fake.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // False where no tray host runs (a phone's shell, a bare X server, a desktop whose panel has
    // not started yet).
    virtual bool isAvailable() const = 0;
    // Runs `changed` on the interface thread whenever a tray host may have come or gone;
    // isAvailable then says which. A tray that cannot come or go later needs not call it.
    virtual void watchAvailability(std::function<void()> changed) { (void)changed; }
    // Shows the icon with that menu, which stays the caller's; `activated` runs when the user
    // clicks the icon itself.
    virtual void show(QMenu* menu, std::function<void()> activated) = 0;
    virtual void setLook(TrayLook look, const QString& toolTip) = 0;
    // A message from the icon; false where the tray cannot show one.
    virtual bool showMessage(const QString& title, const QString& text) = 0;
};

// The desktop's notifications. DBusNotifier is the real one; tests put in a fake.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    // Asks for a notification without waiting for the service. With an action label, the
    // notification offers that action, and `action` runs on the interface thread when the user
    // picks it. `shown` runs once on the interface thread, possibly before notify returns: true
    // when a notification service took it, false when none did (none runs, none answered).
    virtual void notify(const QString& title, const QString& text, const QString& actionLabel,
                        std::function<void()> action, std::function<void(bool shown)> shown) = 0;
};
