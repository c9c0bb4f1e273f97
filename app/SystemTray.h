#pragma once

#include "DesktopShell.h"

#include <QDBusServiceWatcher>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>

// The tray icon through Qt's system tray, which speaks StatusNotifierItem where the desktop
// has a host for it and the older XEmbed tray elsewhere.
//
// A tray host may start after the program (the program starts at login, before the panel).
// The StatusNotifierItem host is seen coming by its watcher's name on the session bus. The
// XEmbed tray's coming shows only as an owner of the X selection _NET_SYSTEM_TRAY_S<screen>,
// which Qt does not report to programs: on X11, while no tray is available, it is looked for
// again every few seconds.
class SystemTray final : public TrayIcon {
public:
    // The default: the session bus, Qt's own answer to whether a tray is available, and a look
    // every five seconds on X11 (none elsewhere). Tests give a connection of their own
    // (QDBusConnection::connectToBus), an answer of their own and a shorter or longer time; zero
    // looks only when the bus tells of a host.
    struct Options {
        QString connectionName;
        std::function<bool()> available;
        std::chrono::milliseconds lookAgain{5000};
    };

    SystemTray() : SystemTray(Options()) {}
    explicit SystemTray(Options options);

    bool isAvailable() const override;
    void watchAvailability(std::function<void()> changed) override;
    void show(QMenu* menu, std::function<void()> activated) override;
    void setLook(TrayLook look, const QString& toolTip) override;
    bool showMessage(const QString& title, const QString& text) override;

    // Whether the icon was put up (Qt shows it in a tray host as one comes); for tests.
    bool IsShown() const { return icon.isVisible(); }
    QMenu* ShownMenu() const { return icon.contextMenu(); }

    // The icon for each look: the program's mark with a dot of the look's colour.
    static QIcon IconFor(TrayLook look);

private:
    void LookAgain();

    Options options;
    QSystemTrayIcon icon;
    std::function<void()> onActivated;
    std::function<void()> onChanged;
    QDBusServiceWatcher hostWatcher;
    QTimer lookAgainTimer;
    bool lastAvailable = false;
};
