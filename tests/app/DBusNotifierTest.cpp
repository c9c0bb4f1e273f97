#include "DBusNotifier.h"

#include "DesktopPresence.h"
#include "SystemTray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr int bound = 20000;

// The desktop's notification service as far as the program uses it: it records each
// notification and hands out ids. One that holds its answers records the notifications and
// answers only when told to.
class FakeNotificationService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        QString application;
        QString summary;
        QString body;
        QStringList actions;
    };

    FakeNotificationService(QStringList capabilities, QString connectionName, bool holdAnswers)
        : capabilities(std::move(capabilities)), connectionName(std::move(connectionName)),
          holdAnswers(holdAnswers) {}

    std::vector<Shown> shownSoFar() {
        std::lock_guard guard(lock);
        return shown;
    }

    std::size_t held() {
        std::lock_guard guard(lock);
        return heldCalls.size();
    }

    // Answers the notifications held so far, with their ids.
    void answerHeld() {
        std::lock_guard guard(lock);
        for (const auto& [call, id] : heldCalls)
            QDBusConnection(connectionName).send(call.createReply(id));
        heldCalls.clear();
    }

public slots:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& application, uint, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap&, int) {
        std::lock_guard guard(lock);
        shown.push_back({application, summary, body, actions});
        if (holdAnswers) {
            setDelayedReply(true);
            heldCalls.emplace_back(message(), uint(shown.size()));
        }
        return uint(shown.size());
    }

private:
    const QStringList capabilities;
    const QString connectionName;
    const bool holdAnswers;
    std::mutex lock;
    std::vector<Shown> shown;
    std::vector<std::pair<QDBusMessage, uint>> heldCalls;
};

// A session bus of the test's own: no notification reaches the desktop the tests run on, and
// no tray host of the desktop is seen.
class PrivateBusTest : public testing::Test {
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
    QDBusConnection startService(QStringList capabilities, bool holdAnswers = false) {
        service = std::make_unique<FakeNotificationService>(std::move(capabilities), serviceName,
                                                            holdAnswers);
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

using DBusNotifierTest = PrivateBusTest;

// What a notification's answer said, once it came.
struct Answer {
    std::optional<bool> shown;
    std::function<void(bool)> callback() {
        return [this](bool value) { shown = value; };
    }
};

TEST_F(DBusNotifierTest, WithoutAServiceItSaysSoForTheFallback) {
    DBusNotifier notifier(clientName);
    Answer answer;
    notifier.notify(QStringLiteral("Title"), QStringLiteral("Text"), {}, {}, answer.callback());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.shown.has_value(); }, bound));
    EXPECT_FALSE(*answer.shown);
}

TEST_F(DBusNotifierTest, ShowsTheNotificationAndRunsItsActionOnce) {
    QDBusConnection bus = startService({QStringLiteral("body"), QStringLiteral("actions")});
    DBusNotifier notifier(clientName);
    int runs = 0;
    Answer answer;
    notifier.notify(
        QStringLiteral("Your first photo is published"), QStringLiteral("a <b> & c"),
        QStringLiteral("Open my gallery"), [&] { ++runs; }, answer.callback());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.shown.has_value(); }, bound));
    ASSERT_TRUE(*answer.shown);
    const auto shown = service->shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].application, QStringLiteral("Lumivista"));
    EXPECT_EQ(shown[0].summary, QStringLiteral("Your first photo is published"));
    // A service without markup shows the text as it is.
    EXPECT_EQ(shown[0].body, QStringLiteral("a <b> & c"));
    EXPECT_EQ(shown[0].actions,
              (QStringList{QStringLiteral("default-action"), QStringLiteral("Open my gallery")}));

    // Another notification's action, another key, and the right one from another program than
    // the service, run nothing.
    sendSignal(QDBusConnection(clientName), "ActionInvoked", 1, QStringLiteral("default-action"));
    sendSignal(bus, "ActionInvoked", 7, QStringLiteral("default-action"));
    sendSignal(bus, "ActionInvoked", 1, QStringLiteral("other"));
    sendSignal(bus, "ActionInvoked", 1, QStringLiteral("default-action"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, bound));

    Answer second;
    notifier.notify(
        QStringLiteral("Second"), QStringLiteral("Text"), QStringLiteral("Act"),
        [&] { runs += 10; }, second.callback());
    bool last = false;
    Answer third;
    notifier.notify(
        QStringLiteral("Third"), QStringLiteral("Text"), QStringLiteral("Act"),
        [&] { last = true; }, third.callback());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.shown && third.shown; }, bound));
    ASSERT_TRUE(*second.shown && *third.shown);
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
    Answer answer;
    notifier.notify(QStringLiteral("Title"), QStringLiteral("<i>photo</i> & more.jpg"), {}, {},
                    answer.callback());
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.shown.has_value(); }, bound));
    ASSERT_TRUE(*answer.shown);
    const auto shown = service->shownSoFar();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, QStringLiteral("&lt;i&gt;photo&lt;/i&gt; &amp; more.jpg"));
    EXPECT_TRUE(shown[0].actions.isEmpty());
}

TEST_F(DBusNotifierTest, AServiceSlowToAnswerHoldsNothingUpAndItsLaterAnswerIsTaken) {
    QDBusConnection bus = startService({QStringLiteral("actions")}, true);
    DBusNotifier notifier(clientName);
    int runs = 0;
    Answer first;
    notifier.notify(
        QStringLiteral("First"), QStringLiteral("Text"), QStringLiteral("Act"), [&] { ++runs; },
        first.callback());
    EXPECT_FALSE(first.shown.has_value()) << "the notifier waited for the service";
    // The interface goes on while the service holds its answer: the event loop turns, and a
    // second notification is asked for meanwhile.
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return turned && service->held() == 1; }, bound));
    Answer second;
    notifier.notify(QStringLiteral("Second"), QStringLiteral("Text"), {}, {}, second.callback());
    EXPECT_FALSE(second.shown.has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->held() == 2; }, bound));
    EXPECT_FALSE(first.shown.has_value());

    service->answerHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.shown && second.shown; }, bound));
    EXPECT_TRUE(*first.shown);
    EXPECT_TRUE(*second.shown);
    // The action offered with the late answer is the notification's.
    sendSignal(bus, "ActionInvoked", 1, QStringLiteral("default-action"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, bound));
}

// A tray host that starts after the program: the icon comes with it, and the window may hide to
// the tray only from then on.
struct TrayCase {
    const char* name;
    // How the host is seen: by its watcher's name on the bus, or only by looking again.
    bool onTheBus;
};

class SystemTrayHostTest : public PrivateBusTest, public testing::WithParamInterface<TrayCase> {};

TEST_P(SystemTrayHostTest, AHostThatComesLaterGetsTheIcon) {
    using namespace std::chrono_literals;
    const TrayCase& trayCase = GetParam();
    // What Qt would say of the tray; it says yes once the host runs.
    bool hostRuns = false;
    SystemTray::Options options;
    options.connectionName = clientName;
    options.available = [&] { return hostRuns; };
    // Seen on the bus, it must not need looking again.
    options.lookAgain = trayCase.onTheBus ? 0ms : 10ms;
    SystemTray tray(options);
    DBusNotifier notifier(clientName);
    int gone = 0;
    DesktopCommands commands;
    commands.trayGone = [&] { ++gone; };
    DesktopPresence presence(&tray, &notifier, commands);
    presence.Start(false);
    EXPECT_FALSE(presence.HasTray());
    EXPECT_FALSE(tray.IsShown());

    QDBusConnection host = QDBusConnection::connectToBus(address, serviceName);
    const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
    hostRuns = true;
    // Until the icon is up, the window has nothing to hide to.
    EXPECT_FALSE(presence.HasTray());
    if (trayCase.onTheBus) {
        ASSERT_TRUE(host.registerService(watcherName));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return presence.HasTray(); }, bound))
        << "no icon came with the tray host";
    EXPECT_TRUE(tray.IsShown());
    EXPECT_EQ(tray.ShownMenu(), presence.Menu());
    EXPECT_EQ(gone, 0);

    if (!trayCase.onTheBus)
        return;
    // Where the host leaves the bus (a panel that ends or restarts), the window is told, and
    // the icon comes back with the next host.
    hostRuns = false;
    ASSERT_TRUE(host.unregisterService(watcherName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gone == 1; }, bound))
        << "the window was not told that the tray went away";
    EXPECT_FALSE(presence.HasTray());
    hostRuns = true;
    ASSERT_TRUE(host.registerService(watcherName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return presence.HasTray(); }, bound));
    EXPECT_TRUE(tray.IsShown());
}

INSTANTIATE_TEST_SUITE_P(Hosts, SystemTrayHostTest,
                         testing::Values(TrayCase{"StatusNotifierWatcherOnTheBus", true},
                                         TrayCase{"XEmbedTrayFoundByLookingAgain", false}),
                         [](const testing::TestParamInfo<TrayCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

#include "DBusNotifierTest.moc"
