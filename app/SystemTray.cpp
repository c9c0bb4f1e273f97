/*
 * Shows the tray icon and tells its owner when a tray host comes or goes. The constructor settles
 * how availability is judged and wires clicks and the polling timer. watchAvailability then
 * records the first answer, watches the bus for the watcher's name and starts polling while there
 * is no tray. Bus events and timer ticks both end in LookAgain, which polls only while nothing is
 * available and calls the owner only when the answer changes. IconFor draws every look in code.
 */
#include "SystemTray.h"

#include <QColor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

namespace {

// The name a StatusNotifierItem host's watcher takes on the session bus.
const QString notifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

} // namespace

SystemTray::SystemTray(Options options) : options(std::move(options)) {
    // Only without a caller's own answer does the platform decide the polling; a test's function
    // keeps the interval it gave.
    if (!this->options.available) {
        this->options.available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
        // Only X11 has the older tray; elsewhere the bus tells of every host.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            this->options.lookAgain = std::chrono::milliseconds::zero();
    }
    // With the icon as context, the connection goes when the member icon does.
    QObject::connect(
        &icon, &QSystemTrayIcon::activated, &icon,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // The context menu opens by itself; a click on the icon shows the
            // window.
            if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
                onActivated)
                onActivated();
        });
    lookAgainTimer.setInterval(this->options.lookAgain);
    QObject::connect(&lookAgainTimer, &QTimer::timeout, &icon, [this] { LookAgain(); });
}

bool SystemTray::isAvailable() const {
    return options.available();
}

void SystemTray::watchAvailability(std::function<void()> changed) {
    onChanged = std::move(changed);
    hostWatcher.setConnection(options.connectionName.isEmpty()
                                  ? QDBusConnection::sessionBus()
                                  : QDBusConnection(options.connectionName));
    hostWatcher.setWatchMode(QDBusServiceWatcher::WatchForRegistration |
                             QDBusServiceWatcher::WatchForUnregistration);
    hostWatcher.setWatchedServices({notifierWatcher});
    QObject::connect(&hostWatcher, &QDBusServiceWatcher::serviceRegistered, &icon,
                     [this] { LookAgain(); });
    QObject::connect(&hostWatcher, &QDBusServiceWatcher::serviceUnregistered, &icon,
                     [this] { LookAgain(); });
    // The baseline for LookAgain: with no tray at start and 5000 ms, the timer runs, and the first
    // tick that finds a host stops it and calls changed once.
    lastAvailable = isAvailable();
    if (!lastAvailable && lookAgainTimer.interval() > 0)
        lookAgainTimer.start();
}

void SystemTray::LookAgain() {
    const bool available = isAvailable();
    // Looking costs a round trip to the X server, or a connection to the bus: only while
    // there is nothing yet.
    if (available || lookAgainTimer.interval() <= 0)
        lookAgainTimer.stop();
    else
        lookAgainTimer.start();
    // A bus event that leaves Qt's answer unchanged reaches no one.
    if (available == lastAvailable)
        return;
    lastAvailable = available;
    if (onChanged)
        onChanged();
}

void SystemTray::show(QMenu* menu, std::function<void()> activated) {
    onActivated = std::move(activated);
    icon.setContextMenu(menu);
    // Set only when empty, so that a look given by setLook before show is kept.
    if (icon.icon().isNull())
        icon.setIcon(IconFor(TrayLook::Idle));
    // Shown again for a host that came after it: put up anew, the icon registers with it.
    if (icon.isVisible())
        icon.hide();
    icon.show();
}

void SystemTray::setLook(TrayLook look, const QString& toolTip) {
    icon.setIcon(IconFor(look));
    icon.setToolTip(toolTip);
}

bool SystemTray::showMessage(const QString& title, const QString& text) {
    // False, with nothing posted, when the icon is not up or the platform has no messages.
    if (!icon.isVisible() || !QSystemTrayIcon::supportsMessages())
        return false;
    icon.showMessage(title, text, QSystemTrayIcon::Information);
    return true;
}

QIcon SystemTray::IconFor(TrayLook look) {
    QIcon result;
    // One pixmap per size, so that the tray host's size can be matched.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // A picture's frame with a hill in it.
        const qreal unit = size / 16.0;
        painter.setPen(QPen(QColor(0x30, 0x50, 0x80), unit));
        painter.setBrush(QColor(0xe8, 0xf0, 0xfa));
        painter.drawRoundedRect(QRectF(unit, 2 * unit, 14 * unit, 12 * unit), unit, unit);
        painter.setBrush(QColor(0x30, 0x50, 0x80));
        painter.setPen(Qt::NoPen);
        const QPointF hill[] = {
            {2 * unit, 13 * unit}, {7 * unit, 7 * unit}, {11 * unit, 13 * unit}};
        painter.drawPolygon(hill, 3);
        // A default QColor is invalid, so Idle leaves the dot out.
        QColor dot;
        switch (look) {
        case TrayLook::Idle:
            break;
        case TrayLook::Publishing:
            dot = QColor(0x2e, 0xa0, 0x43);
            break;
        case TrayLook::Waiting:
            dot = QColor(0xe0, 0xa0, 0x10);
            break;
        case TrayLook::Attention:
            dot = QColor(0xd0, 0x30, 0x30);
            break;
        }
        if (dot.isValid()) {
            painter.setBrush(dot);
            painter.setPen(QPen(Qt::white, unit));
            painter.drawEllipse(QRectF(8.5 * unit, 0.5 * unit, 7 * unit, 7 * unit));
        }
        // Painting ends before the pixmap goes into the icon.
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}
