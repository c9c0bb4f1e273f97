#include "DBusNotifier.h"

#include "ResourceStrings.h"
#include "StringIds.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString actionKey = QStringLiteral("default-action");
// A service that does not answer within this time is taken as absent: the caller falls back.
constexpr int callTimeoutMs = 2000;
// How long a notification stays up, as the service counts it.
constexpr int expireMs = 10000;

} // namespace

DBusNotifier::DBusNotifier(QString connectionName, QObject* parent)
    : QObject(parent), connectionName(std::move(connectionName)) {}

bool DBusNotifier::notify(const QString& title, const QString& text, const QString& actionLabel,
                          std::function<void()> action) {
    QDBusConnection bus =
        connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
    if (!bus.isConnected())
        return false;
    if (!connected) {
        // QtDBus connects to a bus signal only by the slot's signature.
        bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
        bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                    SLOT(onNotificationClosed(uint, uint)));
        connected = true;
    }
    QStringList actionList;
    if (!actionLabel.isEmpty() && action)
        actionList << actionKey << actionLabel;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    if (!bodyMarkup) {
        const QDBusReply<QStringList> capabilities =
            bus.call(QDBusMessage::createMethodCall(service, path, interface,
                                                    QStringLiteral("GetCapabilities")),
                     QDBus::Block, callTimeoutMs);
        if (!capabilities.isValid())
            return false;
        bodyMarkup = capabilities.value().contains(QStringLiteral("body-markup"));
    }
    // The body is plain text to us: a service that reads markup must not read a file name as
    // markup.
    const QString body = *bodyMarkup ? text.toHtmlEscaped() : text;
    call << QString::fromStdU16String(LoadResString(IDS_APP_TITLE)) << uint(0)
         << QStringLiteral("image-x-generic") << title << body << actionList << QVariantMap()
         << int(expireMs);
    const QDBusReply<uint> reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid())
        return false;
    if (!actionList.isEmpty())
        actions[reply.value()] = std::move(action);
    return true;
}

void DBusNotifier::onActionInvoked(uint id, const QString& key) {
    const auto found = actions.find(id);
    if (found == actions.end() || key != actionKey)
        return;
    const std::function<void()> action = std::move(found->second);
    actions.erase(found);
    action();
}

void DBusNotifier::onNotificationClosed(uint id, uint) {
    actions.erase(id);
}
