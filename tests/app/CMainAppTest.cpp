/*
 * Starts the application object against a settings hive in a temporary environment and checks the
 * ways a start can go: first run, normal and at-login starts, a second instance handing over to
 * the first, termination signals, the welcome page, an unsafe runtime folder and locked settings.
 * A test builds a CMainApp on the fixture's hive, usually calls InitInstance, checks the window it
 * made and reads the exit code from ExitInstance. Tests that run the event loop raise the signal
 * from a zero-delay timer and arm a guard timer that exits with 2, so a hang shows as a wrong
 * code.
 */
#include "CMainApp.h"

#include "CMainWnd.h"
#include "CWelcomeDlg.h"
#include "HiveLock.h"
#include "Menus.h"
#include "ModalRun.h"
#include "RegistryKey.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds allowed for each wait on the window system, and the delay after which a guard timer
// ends a loop that should already have stopped, with code 2.
constexpr int bound = 10000;

// Records the window state each main window had when it was shown.
class ShowRecorder final : public QObject {
public:
    // Installed on the whole application, so it sees the Show of windows made later inside
    // InitInstance; the destructor removes it before its vector goes.
    ShowRecorder() { qApp->installEventFilter(this); }
    ~ShowRecorder() override { qApp->removeEventFilter(this); }

    std::vector<Qt::WindowStates> statesAtShow;

protected:
    // Only main windows are recorded, with the state they had when shown; returning false passes
    // every event on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* window = qobject_cast<CMainWnd*>(watched))
                statesAtShow.push_back(window->windowState());
        }
        return false;
    }
};

class CMainAppTest : public testing::Test {
protected:
    // No test runs unless the temporary environment came up.
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    // An account as a finished registration leaves it, so that no welcome page comes first.
    void storeAccount() const {
        // Written straight into the hive, so call it before the CMainApp that is to read it; an
        // ASSERT failing here ends only this helper, not the calling test.
        auto key = registry::RegistryKey::create(hive, SettingsStore::keyPath);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->setString(u"account", u"ivan"));
        ASSERT_TRUE(key->setString(u"password", u"pw"));
        ASSERT_TRUE(key->setString(u"tid", u"T-5"));
    }

    TemporaryEnvironment environment;
    // encodeName gives the file system's bytes for the path, so std::filesystem and the settings
    // store name the same file; the first test ties it to the default hive path.
    std::filesystem::path hive =
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString();
};

TEST_F(CMainAppTest, SettingsAreReadAndCreatedBeforeStartUp) {
    // The default path must be the fixture's hive, and no settings file may exist before the
    // application.
    EXPECT_EQ(SettingsStore::defaultHivePath(), hive);
    ASSERT_FALSE(std::filesystem::exists(hive));

    // Constructed with no hive argument, it takes the default path; the constructor alone, without
    // InitInstance, must create the file and fill in silent as the mode.
    CMainApp app({});

    EXPECT_TRUE(std::filesystem::exists(hive));
    EXPECT_EQ(app.getSettings().getValue(u"operatingMode"), u"silent");
}

TEST_F(CMainAppTest, NormalStartShowsAnActiveTitledWindow) {
    // A stored account keeps the welcome page away; without one InitInstance stops there, as the
    // welcome-page test below shows.
    storeAccount();
    CMainApp app({}, hive);

    ASSERT_TRUE(app.InitInstance());

    CMainWnd* window = app.getMainWindow();
    ASSERT_NE(window, nullptr);
    // No start switch among the arguments, so this is not the start at login.
    EXPECT_FALSE(app.isStartup());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    // The test screen is a desktop's: a window of its own size, not the phone's full screen.
    EXPECT_FALSE(window->isMaximized());
    // A desktop start gives the window a width of 480, not the screen's.
    EXPECT_EQ(window->width(), 480);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivista"));
    // Activation can come later than the show, so the test waits before asking which window is
    // active.
    EXPECT_TRUE(QTest::qWaitForWindowActive(window, bound));
    EXPECT_EQ(QApplication::activeWindow(), window);
    // ExitInstance returns the process's exit code: 0 after a start that went through.
    EXPECT_EQ(app.ExitInstance(), 0);
}

// One command line, its label for the test name, and whether it must count as the start at login.
struct StartupCase {
    const char* name;
    QStringList arguments;
    bool startup;
};

// Lets googletest print a case by its label instead of the bytes of its QStringList.
void PrintTo(const StartupCase& startupCase, std::ostream* out) {
    *out << startupCase.name;
}

class CMainAppStartupTest : public CMainAppTest, public testing::WithParamInterface<StartupCase> {};

TEST_P(CMainAppStartupTest, StartAtLoginWaitsMinimisedWithoutShowingNormallyFirst) {
    storeAccount();
    const StartupCase& startupCase = GetParam();
    // Made before InitInstance, so the window's first Show is recorded too; a window shown normal
    // and minimised only afterwards would leave a state without the flag.
    ShowRecorder recorder;
    CMainApp app(startupCase.arguments, hive);

    ASSERT_TRUE(app.InitInstance());

    CMainWnd* window = app.getMainWindow();
    ASSERT_NE(window, nullptr);
    // The case's one flag decides at once the start flag, the minimised state and the state at
    // every show.
    EXPECT_EQ(app.isStartup(), startupCase.startup);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->isMinimized(), startupCase.startup);
    EXPECT_EQ(window->windowState().testFlag(Qt::WindowMinimized), startupCase.startup);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(recorder.statesAtShow.empty());
    for (const Qt::WindowStates state : recorder.statesAtShow)
        EXPECT_EQ(state.testFlag(Qt::WindowMinimized), startupCase.startup);
    EXPECT_EQ(app.ExitInstance(), 0);
}

// The arguments are joined by blanks before the switches are read, so a switch may not be
// split across two of them.
const StartupCase startupCases[] = {
    {"NoArguments", {}, false},
    {"Startup", {QStringLiteral("-startup")}, true},
    {"SlashStartup", {QStringLiteral("/startup")}, true},
    {"AmongOthers", {QStringLiteral("photo.jpg"), QStringLiteral("--startup")}, true},
    {"OtherSwitch", {QStringLiteral("-start")}, false},
    {"SplitAcrossArguments", {QStringLiteral("-start"), QStringLiteral("up")}, false},
};

// Names each instance after its case label, which must stay unique and a valid test name, e.g.
// Arguments/CMainAppStartupTest.StartAtLoginWaitsMinimisedWithoutShowingNormallyFirst/SlashStartup.
INSTANTIATE_TEST_SUITE_P(Arguments, CMainAppStartupTest, testing::ValuesIn(startupCases),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CMainAppTest, SecondInstanceBringsTheFirstForwardAndEnds) {
    storeAccount();
    // Started at login, so the window is minimised and its restoring can be seen.
    CMainApp first({QStringLiteral("-startup")}, hive);
    ASSERT_TRUE(first.InitInstance());
    CMainWnd* window = first.getMainWindow();
    ASSERT_TRUE(window->isMinimized());

    // Same hive path as the first: the second start fails without a window of its own, yet its
    // exit code is 0.
    CMainApp second({}, hive);
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.ExitInstance(), 0);
    EXPECT_EQ(second.getMainWindow(), nullptr);

    // The restoring may come after InitInstance returned, so the test polls for it.
    EXPECT_TRUE(QTest::qWaitFor([window] { return !window->isMinimized(); }, bound));
    EXPECT_TRUE(window->isVisible());
}

// On a phone's screen the window comes back as it was before "Exit" or the start at login
// minimised it: maximised, at its full size, with the list below the status lines.
TEST_F(CMainAppTest, SecondStartBringsTheWindowBackMaximisedAtItsSize) {
    // One pass with the window minimised by Exit, one with it started at login; each pass builds
    // its own pair of applications on the same hive.
    for (const bool atLogin : {false, true}) {
        SCOPED_TRACE(atLogin ? "started at login" : "minimised by Exit");
        storeAccount();
        CMainApp first(atLogin ? QStringList{QStringLiteral("-startup")} : QStringList{}, hive);
        MainWindowOptions phone;
        // A 480 by 800 area lays the window out as on a phone, and such a window must come back
        // maximised.
        phone.screenArea = QRect(0, 0, 480, 800);
        first.setMainWindowOptions(phone);
        ASSERT_TRUE(first.InitInstance());
        CMainWnd* window = first.getMainWindow();
        // The size compared later is the real screen's available area, not the 480 by 800 option.
        const QSize screen = window->screen()->availableGeometry().size();
        if (!atLogin) {
            // Exit is sent only to an exposed window, then the minimise is awaited before the
            // second start.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window, bound));
            window->OnCommand(ID_EXIT);
        }
        ASSERT_TRUE(QTest::qWaitFor([window] { return window->isMinimized(); }, bound));

        CMainApp second({}, hive);
        EXPECT_FALSE(second.InitInstance());

        ASSERT_TRUE(QTest::qWaitFor([window] { return !window->isMinimized(); }, bound));
        EXPECT_TRUE(window->isMaximized());
        // The window manager may apply the size late, hence the wait; the streamed width and
        // height show what was reached.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return window->frameGeometry().size() == screen; }, bound))
            << window->frameGeometry().width() << " x " << window->frameGeometry().height();
        const int listHeight = window->list().Control()->height();
        // The list must take over half the screen's height, e.g. more than 400 pixels on an
        // 800-high screen.
        EXPECT_GT(listHeight, screen.height() / 2) << listHeight;
    }
}

// On a desktop it comes back where it was and at the size it had, both after "Exit" and in
// the next run.
TEST_F(CMainAppTest, ADesktopWindowComesBackAtItsPlaceAndSize) {
    storeAccount();
    // 430 wide differs from the 480 of a first start, so a fallback to the default place would
    // show.
    const QRect place(60, 40, 430, 500);
    {
        CMainApp first({}, hive);
        ASSERT_TRUE(first.InitInstance());
        CMainWnd* window = first.getMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, bound));
        // geometry() excludes the frame, which is why the checks below compare geometry() with
        // this rectangle.
        window->setGeometry(place);
        window->OnCommand(ID_EXIT);
        ASSERT_TRUE(QTest::qWaitFor([window] { return window->isMinimized(); }, bound));

        // The second start must put the first's window back at the place set before Exit, not
        // maximised.
        CMainApp second({}, hive);
        EXPECT_FALSE(second.InitInstance());
        ASSERT_TRUE(QTest::qWaitFor([window] { return !window->isMinimized(); }, bound));
        EXPECT_FALSE(window->isMaximized());
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->geometry() == place; }, bound))
            << window->width() << " x " << window->height();
    }
    // Both applications went at the block's end; a new one on the same hive reads the place the
    // window stored, at Exit or when it went.
    CMainApp next({}, hive);
    ASSERT_TRUE(next.InitInstance());
    EXPECT_EQ(next.getMainWindow()->geometry(), place);
    EXPECT_FALSE(next.getMainWindow()->isMaximized());
}

// A tray that is always there, and a notifier that never shows anything.
class PresentTray final : public TrayIcon {
public:
    // Always present, and it ignores what it is asked to show; showMessage returns false, so its
    // messages count as not shown.
    bool isAvailable() const override { return true; }
    void show(QMenu*, std::function<void()>) override {}
    void setLook(TrayLook, const QString&) override {}
    bool showMessage(const QString&, const QString&) override { return false; }
};

class SilentNotifier final : public DesktopNotifier {
public:
    void notify(const QString&, const QString&, const QString&, std::function<void()>,
                std::function<void(bool)> shown) override {
        // Answers at once, before notify returns, that nothing was shown.
        shown(false);
    }
};

// Each factory makes a new object per call, so the window owns its own tray and notifier.
MainWindowOptions withTray() {
    MainWindowOptions options;
    options.makeTray = [] { return std::make_unique<PresentTray>(); };
    options.makeNotifier = [] { return std::make_unique<SilentNotifier>(); };
    return options;
}

// With a tray, the start at login waits there, hidden, and a second start brings the window
// up; a termination signal ends the program although closing would only hide the window.
TEST_F(CMainAppTest, WithATrayTheStartAtLoginIsHiddenAndASignalStillEnds) {
    storeAccount();
    CMainApp app({QStringLiteral("-startup")}, hive);
    app.setMainWindowOptions(withTray());
    ASSERT_TRUE(app.InitInstance());
    CMainWnd* window = app.getMainWindow();
    ASSERT_TRUE(window->HasTray());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    CMainApp second({}, hive);
    EXPECT_FALSE(second.InitInstance());
    // The second start brings the hidden window up.
    ASSERT_TRUE(QTest::qWaitFor([window] { return window->isVisible(); }, bound));

    // The signal is raised once exec below runs; the guard ends the loop with 2 after bound, so an
    // ignored signal fails the check instead of hanging.
    QTimer::singleShot(0, window, [] { std::raise(SIGTERM); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(2); });
    guard.start(bound);
    // 0 means the signal ended the loop, although a close here would only hide the window to the
    // tray.
    EXPECT_EQ(QApplication::exec(), 0) << "the event loop did not end on SIGTERM";
    EXPECT_FALSE(window->isVisible());
}

TEST_F(CMainAppTest, TerminationSignalClosesTheWindowAndEndsTheLoop) {
    storeAccount();
    CMainApp app({}, hive);
    ASSERT_TRUE(app.InitInstance());
    CMainWnd* window = app.getMainWindow();

    // As above: the signal is raised inside the running loop, with a guard exiting with 2.
    QTimer::singleShot(0, window, [] { std::raise(SIGTERM); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(2); });
    guard.start(bound);
    const int loopResult = QApplication::exec();

    EXPECT_EQ(loopResult, 0) << "the event loop did not end on SIGTERM";
    EXPECT_FALSE(window->isVisible());
    // After a loop ended by the signal, the exit code is still 0.
    EXPECT_EQ(app.ExitInstance(), 0);
}

TEST_F(CMainAppTest, WithoutAnAccountTheWelcomePageComesFirstAndLeavingItEndsTheProgram) {
    int welcomePages = 0;
    // Every modal run goes through this runner: it opens the dialog without blocking, presses
    // Escape, which rejects it, and returns that result.
    ModalRunOverride runs([&](QDialog& dialog) {
        if (qobject_cast<CWelcomeDlg*>(&dialog) != nullptr)
            ++welcomePages;
        dialog.open();
        // The user leaves the page without registering.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        return dialog.result();
    });
    CMainApp app({}, hive);

    // Leaving the page makes InitInstance fail without a window, yet the exit code is 0, unlike
    // the 1 of a failed start.
    EXPECT_FALSE(app.InitInstance());

    EXPECT_EQ(welcomePages, 1);
    EXPECT_EQ(app.getMainWindow(), nullptr);
    EXPECT_EQ(app.ExitInstance(), 0);
    // The terminal id stays empty: nothing was registered.
    EXPECT_EQ(app.getSettings().getValue(u"tid"), u"");
}

TEST_F(CMainAppTest, LaterInstanceBringsTheWelcomePageForward) {
    bool raised = false;
    // With the page up and minimised, a second instance starts from inside the runner; it must
    // fail, and the page must be restored.
    ModalRunOverride runs([&](QDialog& dialog) {
        dialog.open();
        dialog.showMinimized();
        CMainApp second({}, hive);
        EXPECT_FALSE(second.InitInstance());
        EXPECT_EQ(second.ExitInstance(), 0);
        // Recorded here and checked only after the first InitInstance returns.
        raised = QTest::qWaitFor([&dialog] { return !dialog.isMinimized(); }, bound);
        // The page ends with result 2, after which the first start is expected to fail.
        dialog.done(2);
        return dialog.result();
    });
    CMainApp first({}, hive);

    EXPECT_FALSE(first.InitInstance());

    EXPECT_TRUE(raised) << "the welcome page was not brought forward";
}

TEST_F(CMainAppTest, UnsafeRuntimeFolderStopsTheStartWithAFailure) {
    // With no runtime variable the application uses a fallback folder, whose path the environment
    // gives.
    environment.set("XDG_RUNTIME_DIR", std::nullopt);
    const QString folder = environment.fallbackRuntimeFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    // Mode 0750: owner rwx, group r-x, others nothing; with the group's access the start must fail
    // with exit code 1 and no window.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadGroup |
                                                  QFile::ExeGroup));
    CMainApp app({}, hive);

    EXPECT_FALSE(app.InitInstance());

    EXPECT_EQ(app.ExitInstance(), 1);
    EXPECT_EQ(app.getMainWindow(), nullptr);
}

// Settings another program holds: the store gives up after a short wait, and the test answers
// the question that follows.
class CMainAppSettingsTest : public CMainAppTest {
protected:
    void SetUp() override {
        CMainAppTest::SetUp();
        // Account and terminal id but no password, unlike storeAccount.
        auto key = registry::RegistryKey::create(hive, SettingsStore::keyPath);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->setString(u"account", u"ivan"));
        ASSERT_TRUE(key->setString(u"tid", u"T-5"));
    }

    // The whole hive as raw bytes, to show that nothing was written.
    std::string hiveBytes() const {
        std::ifstream in(hive, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Short waits make each read give up after about a tenth of a second while the lock is held.
    static constexpr SettingsWaits shortWaits{std::chrono::milliseconds(100),
                                              std::chrono::milliseconds(100)};
};

TEST_F(CMainAppSettingsTest, TryingAgainOnceTheHiveIsFreeStartsWithTheStoredAccount) {
    // An exclusive lock held by the test stands for another program using the file.
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    ASSERT_TRUE(lock.isHeld());
    CMainApp app({}, hive, shortWaits);
    std::vector<QString> messages;
    // The prompt gets the message; releasing the lock and answering true lets the next attempt
    // read, so exactly one question comes.
    app.setSettingsProblemPrompt([&](const QString& message) {
        messages.push_back(message);
        lock.release();
        return true;
    });

    ASSERT_TRUE(app.InitInstance());

    ASSERT_EQ(messages.size(), 1u);
    // The message carries the hive's path decoded back from its file-system bytes.
    EXPECT_EQ(messages[0],
              QStringLiteral("Lumivista cannot read its settings in %1: the settings file is in "
                             "use by another program. Close the program that holds the file, or "
                             "check its permissions, then try again.")
                  .arg(QFile::decodeName(hive.c_str())));
    EXPECT_TRUE(app.getSettings().readable());
    EXPECT_EQ(app.getSettings().getValue(u"account"), u"ivan");
    EXPECT_NE(app.getMainWindow(), nullptr);
    EXPECT_EQ(app.ExitInstance(), 0);
}

TEST_F(CMainAppSettingsTest, QuittingEndsWithAFailureAndWritesNothing) {
    // Bytes before any application exists.
    const std::string before = hiveBytes();
    int asked = 0;
    {
        HiveLock lock(hive, HiveLock::Kind::Exclusive);
        CMainApp app({}, hive, shortWaits);
        // Answers retry twice and quit at the third question: three attempts, then InitInstance
        // fails and the exit code is 1.
        app.setSettingsProblemPrompt([&](const QString&) {
            ++asked;
            // Still held when asked again: the user gives up.
            return asked < 3;
        });

        EXPECT_FALSE(app.InitInstance());

        EXPECT_EQ(asked, 3);
        EXPECT_EQ(app.ExitInstance(), 1);
        EXPECT_EQ(app.getMainWindow(), nullptr);
        // Released before the application goes, so a write at its destruction could succeed; the
        // bytes compared below show none happened.
        lock.release();
    } // the application goes, and with it the settings
    EXPECT_EQ(hiveBytes(), before);
}

// The real message box: an error with the reason, answered here by its Quit button.
TEST_F(CMainAppSettingsTest, TheQuestionIsAnErrorMessageBox) {
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    CMainApp app({}, hive, shortWaits);
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QStringList buttons;
    QTimer answer;
    // A 10 ms repeating timer waits for the modal box InitInstance opens in its own loop, records
    // its icon, text and buttons, stops, and clicks the button with the reject role.
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        answer.stop();
        icon = box->icon();
        text = box->text();
        for (QAbstractButton* button : box->buttons())
            buttons << button->text().remove(QLatin1Char('&'));
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::RejectRole)
                button->click();
        }
    });
    answer.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    // Closes any modal box still open after bound, so a box the timer missed cannot block the
    // test.
    QObject::connect(&guard, &QTimer::timeout, &guard, [] {
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    guard.start(bound);

    EXPECT_FALSE(app.InitInstance());

    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_TRUE(text.contains(QStringLiteral("in use by another program"))) << text.toStdString();
    // Sorted, since the buttons' order depends on the platform's style.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Quit"), QStringLiteral("Retry")}));
    EXPECT_EQ(app.ExitInstance(), 1);
}

} // namespace
