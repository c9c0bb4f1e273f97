#pragma once

#include "DesktopShell.h"

#include <QIcon>
#include <QSystemTrayIcon>

// The tray icon through Qt's system tray, which speaks StatusNotifierItem where the desktop
// has a host for it and the older XEmbed tray elsewhere.
class SystemTray final : public TrayIcon {
public:
    SystemTray();

    bool isAvailable() const override;
    void show(QMenu* menu, std::function<void()> activated) override;
    void setLook(TrayLook look, const QString& toolTip) override;
    bool showMessage(const QString& title, const QString& text) override;

    // The icon for each look: the program's mark with a dot of the look's colour.
    static QIcon IconFor(TrayLook look);

private:
    QSystemTrayIcon icon;
    std::function<void()> onActivated;
};
