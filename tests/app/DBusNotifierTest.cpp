#include "DBusNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int bound = 20000;

// The desktop's notification service as far as the program uses it: it records each
// notification and hands out ids.
class FakeNotificationService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        QString application;
        QString summary;
        QString body;
        QStringList actions;
    };

    explicit FakeNotificationService(QStringList capabilities)
        : capabilities(std::move(capabilities)) {}

    std::vector<Shown> shownSoFar() {
        std::lock_guard guard(lock);
        return shown;
    }

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& application, uint, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap&, int) {
        std::lock_guard guard(lock);
        shown.push_back({application, summary, body, actions});
        return uint(shown.size());
    }

private:
    const QStringList capabilities;
    std::mutex lock;
    std::vector<Shown> shown;
};

// A session bus of the test's own: no notification reaches the desktop the tests run on.
class DBusNotifierTest : public testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon.waitForStarted(bound));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return daemon.state() != QProcess::Running || daemon.canReadLine(); }, bound));
        address = QString::fromLocal8Bit(daemon.readLine().trimmed());
        ASSERT_FALSE(address.isEmpty());
        ASSERT_TRUE(QDBusConnection::connectToBus(address, clientName).isConnected());
    }

    void TearDown() override {
        QDBusConnection::disconnectFromBus(clientName);
        QDBusConnection::disconnectFromBus(serviceName);
        serviceThread.quit();
        serviceThread.wait();
        service.reset();
        if (daemon.state() == QProcess::Running) {
            daemon.terminate();
            if (!daemon.waitForFinished(bound))
                daemon.kill();
            daemon.waitForFinished(bound);
        }
    }

    // The service answers on a thread of its own: the notifier waits for its answers.
    QDBusConnection startService(QStringList capabilities) {
        service = std::make_unique<FakeNotificationService>(std::move(capabilities));
        service->moveToThread(&serviceThread);
        serviceThread.start();
        QDBusConnection bus = QDBusConnection::connectToBus(address, serviceName);
        EXPECT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                       service.get(), QDBusConnection::ExportAllSlots));
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        return bus;
    }

    static void sendSignal(QDBusConnection bus, const char* name, uint id, const QVariant& more) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QString::fromLatin1(name));
        signal << id << more;
        bus.send(signal);
    }

    QProcess daemon;
    QString address;
    const QString clientName = QStringLiteral("lumivista-test-client");
    const QString serviceName = QStringLiteral("lumivista-test-service");
    QThread serviceThread;
    std::unique_ptr<FakeNotificationService> service;
};

TEST_F(DBusNotifierTest, WithoutAServiceItSaysSoForTheFallback) {
    DBusNotifier notifier(clientName);
    EXPECT_FALSE(notifier.notify(QStringLiteral("Title"), QStringLiteral("Text"), {}, {}));
}

TEST_F(DBusNotifierTest, ShowsTheNotificationAndRunsItsActionOnce) {
    QDBusConnection bus = startService({QStringLiteral("body"), QStringLiteral("actions")});
    DBusNotifier notifier(clientName);
    int runs = 0;
    ASSERT_TRUE(notifier.notify(QStringLiteral("Your first photo is published"),
                                QStringLiteral("a <b> & c"), QStringLiteral("Open my gallery"),
                                [&] { ++runs; }));
    const auto shown = service->shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].application, QStringLiteral("Lumivista"));
    EXPECT_EQ(shown[0].summary, QStringLiteral("Your first photo is published"));
    // A service without markup shows the text as it is.
    EXPECT_EQ(shown[0].body, QStringLiteral("a <b> & c"));
    EXPECT_EQ(shown[0].actions,
              (QStringList{QStringLiteral("default-action"), QStringLiteral("Open my gallery")}));

    // Another notification's action, and another key, run nothing.
    sendSignal(bus, "ActionInvoked", 7, QStringLiteral("default-action"));
    sendSignal(bus, "ActionInvoked", 1, QStringLiteral("other"));
    sendSignal(bus, "ActionInvoked", 1, QStringLiteral("default-action"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, bound));

    ASSERT_TRUE(notifier.notify(QStringLiteral("Second"), QStringLiteral("Text"),
                                QStringLiteral("Act"), [&] { runs += 10; }));
    bool last = false;
    ASSERT_TRUE(notifier.notify(QStringLiteral("Third"), QStringLiteral("Text"),
                                QStringLiteral("Act"), [&] { last = true; }));
    // Once more for the first; the second's after it closed; then the third's. The bus keeps
    // their order, so once the third's has run the others have been handled.
    sendSignal(bus, "ActionInvoked", 1, QStringLiteral("default-action"));
    sendSignal(bus, "NotificationClosed", 2, uint(1));
    sendSignal(bus, "ActionInvoked", 2, QStringLiteral("default-action"));
    sendSignal(bus, "ActionInvoked", 3, QStringLiteral("default-action"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return last; }, bound));
    EXPECT_EQ(runs, 1) << "an action ran again, or after its notification closed";
}

TEST_F(DBusNotifierTest, AServiceThatReadsMarkupGetsTheTextEscaped) {
    startService({QStringLiteral("body"), QStringLiteral("body-markup")});
    DBusNotifier notifier(clientName);
    ASSERT_TRUE(notifier.notify(QStringLiteral("Title"), QStringLiteral("<i>photo</i> & more.jpg"),
                                {}, {}));
    const auto shown = service->shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, QStringLiteral("&lt;i&gt;photo&lt;/i&gt; &amp; more.jpg"));
    EXPECT_TRUE(shown[0].actions.isEmpty());
}

} // namespace

#include "DBusNotifierTest.moc"
