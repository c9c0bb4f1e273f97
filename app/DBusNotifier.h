#pragma once

#include "DesktopShell.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QDBusMessage;

// Notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus), with actions, which Qt Widgets' own tray messages cannot offer. Every call
// to the service is asynchronous: a service that is slow or hangs never holds the interface
// thread up.
class DBusNotifier final : public QObject, public DesktopNotifier {
    Q_OBJECT

public:
    // Speaks on the session bus, or on the named connection (QDBusConnection::connectToBus)
    // where one is given.
    explicit DBusNotifier(QString connectionName = {}, QObject* parent = nullptr);

    void notify(const QString& title, const QString& text, const QString& actionLabel,
                std::function<void()> action, std::function<void(bool shown)> shown) override;

private slots:
    // The notification service's signals, by the names and types it sends them with; the
    // message tells who sent it.
    void onActionInvoked(uint id, const QString& actionKey, const QDBusMessage& message);
    void onNotificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    struct Request {
        QString title;
        QString text;
        QStringList actions;
        std::function<void()> action;
        std::function<void(bool)> shown;
    };
    // An action on offer, with the bus name of the service that offers it: only that service
    // can pick it.
    struct Offer {
        QString service;
        std::function<void()> action;
    };

    void send(Request request);
    static void report(const Request& request, bool shown);

    // The actions offered by notifications still on screen, by their ids.
    std::map<uint, Offer> actions;
    QString connectionName;
    bool connected = false;
    // Whether the service reads the body as markup; asked until a service answers.
    std::optional<bool> bodyMarkup;
    // The notifications waiting for that answer.
    std::vector<Request> waiting;
    bool askingCapabilities = false;
};
