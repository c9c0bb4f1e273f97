#pragma once

#include "DesktopShell.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>

// Notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus), with actions, which Qt Widgets' own tray messages cannot offer.
class DBusNotifier final : public QObject, public DesktopNotifier {
    Q_OBJECT

public:
    // Speaks on the session bus, or on the named connection (QDBusConnection::connectToBus)
    // where one is given.
    explicit DBusNotifier(QString connectionName = {}, QObject* parent = nullptr);

    bool notify(const QString& title, const QString& text, const QString& actionLabel,
                std::function<void()> action) override;

private slots:
    // The notification service's signals, by the names and types it sends them with.
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    // The actions offered by notifications still on screen, by their ids.
    std::map<uint, std::function<void()>> actions;
    QString connectionName;
    bool connected = false;
    // Whether the service reads the body as markup; asked once.
    std::optional<bool> bodyMarkup;
};
