#include "DBusNotifier.h"

#include "ResourceStrings.h"
#include "StringIds.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString actionKey = QStringLiteral("default-action");
// A service that does not answer within this time is taken as absent: the caller falls back.
// Nothing waits for it meanwhile.
constexpr int callTimeoutMs = 10000;
// How long a notification stays up, as the service counts it.
constexpr int expireMs = 10000;

} // namespace

DBusNotifier::DBusNotifier(QString connectionName, QObject* parent)
    : QObject(parent), connectionName(std::move(connectionName)) {}

void DBusNotifier::report(const Request& request, bool shown) {
    if (request.shown)
        request.shown(shown);
}

void DBusNotifier::notify(const QString& title, const QString& text, const QString& actionLabel,
                          std::function<void()> action, std::function<void(bool shown)> shown) {
    Request request{title, text, {}, {}, std::move(shown)};
    if (!actionLabel.isEmpty() && action) {
        request.actions << actionKey << actionLabel;
        request.action = std::move(action);
    }
    QDBusConnection bus =
        connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
    if (!bus.isConnected()) {
        report(request, false);
        return;
    }
    if (!connected) {
        // From any sender: naming the service would make QtDBus ask the bus for its owner, and
        // wait for the answer. Each action is tied to the service that offered it instead.
        // QtDBus connects to a bus signal only by the slot's signature.
        bus.connect(QString(), path, interface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        bus.connect(QString(), path, interface, QStringLiteral("NotificationClosed"), this,
                    SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
        connected = true;
    }
    if (bodyMarkup) {
        send(std::move(request));
        return;
    }
    waiting.push_back(std::move(request));
    if (askingCapabilities)
        return;
    askingCapabilities = true;
    auto* call = new QDBusPendingCallWatcher(
        bus.asyncCall(QDBusMessage::createMethodCall(service, path, interface,
                                                     QStringLiteral("GetCapabilities")),
                      callTimeoutMs),
        this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        askingCapabilities = false;
        const QDBusPendingReply<QStringList> capabilities = *done;
        // Taken out first: a caller's report may ask for the next notification.
        std::vector<Request> requests = std::move(waiting);
        waiting.clear();
        if (capabilities.isError()) {
            for (const Request& request : requests)
                report(request, false);
            return;
        }
        bodyMarkup = capabilities.value().contains(QStringLiteral("body-markup"));
        for (Request& request : requests)
            send(std::move(request));
    });
}

void DBusNotifier::send(Request request) {
    QDBusConnection bus =
        connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
    // The body is plain text to us: a service that reads markup must not read a file name as
    // markup.
    const QString body = bodyMarkup.value_or(false) ? request.text.toHtmlEscaped() : request.text;
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    message << QString::fromStdU16String(LoadResString(IDS_APP_TITLE)) << uint(0)
            << QStringLiteral("image-x-generic") << request.title << body << request.actions
            << QVariantMap() << int(expireMs);
    auto* call = new QDBusPendingCallWatcher(bus.asyncCall(message, callTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, request = std::move(request)](QDBusPendingCallWatcher* done) mutable {
                done->deleteLater();
                const QDBusPendingReply<uint> reply = *done;
                if (reply.isError()) {
                    report(request, false);
                    return;
                }
                if (!request.actions.isEmpty())
                    actions[reply.value()] = {reply.reply().service(), std::move(request.action)};
                report(request, true);
            });
}

void DBusNotifier::onActionInvoked(uint id, const QString& key, const QDBusMessage& message) {
    const auto found = actions.find(id);
    if (found == actions.end() || key != actionKey || message.service() != found->second.service)
        return;
    const std::function<void()> action = std::move(found->second.action);
    actions.erase(found);
    action();
}

void DBusNotifier::onNotificationClosed(uint id, uint, const QDBusMessage& message) {
    const auto found = actions.find(id);
    if (found != actions.end() && message.service() == found->second.service)
        actions.erase(found);
}
