/*
 * Drives the main window through its commands, dialogs, tray, notifications and publishing,
 * against a temporary environment, a loopback HTTP server for the service, a fake connection
 * service and a manual clock. SetUp stores a registration; create() then builds the window with
 * tray and notifier factories whose fakes write what they are asked into a shared DesktopLog, and
 * an openUrl hook that records addresses. Dialogs and file pickers are answered by overrides in
 * force for a scope, so a command that opens one returns once it is answered. Tests then read the
 * list model, labels, the settings file and the log.
 */
#include "CMainWnd.h"

#include "AccountRegistration.h"
#include "CImagePrivacy.h"
#include "CRegisterDlg.h"
#include "CSettingsDlg.h"
#include "CWelcomeDlg.h"
#include "FakeConnectionService.h"
#include "FilePicker.h"
#include "HiveLock.h"
#include "LoopbackHttpServer.h"
#include "Menus.h"
#include "ModalRun.h"
#include "PublishingTestSupport.h"
#include "QueueStore.h"
#include "RegistryKey.h"
#include "ServerTestSupport.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"
#include "TestPictures.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Milliseconds allowed for each qWaitFor and QTRY wait, and the delay after which a guard timer
// ends a loop that should already have stopped, with code 2.
constexpr int bound = 20000;

// Qt paths go through encodeName, the file system's byte form, so a std::filesystem path built
// here opens the same file that Qt and the settings store see.
std::filesystem::path localPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// What the fake tray and notifier were asked, shared with the test once the window owns them.
struct DesktopLog {
    // Read at every isAvailable call, so a test may flip it after the window exists, the way a
    // tray host that starts later would appear.
    bool trayAvailable = false;
    // When false the notifier records nothing and tells its shown callback false, so the window
    // learns that nothing appeared.
    bool notifierWorks = true;
    // The menu the window handed to show; null until the window put an icon up, which trayAction
    // relies on.
    QMenu* menu = nullptr;
    // The icon's activation callback; a test calls it to stand for a click on the icon.
    std::function<void()> activated;
    // What the window asked to hear of a tray host coming or going.
    std::function<void()> availabilityChanged;
    TrayLook look = TrayLook::Idle;
    QString toolTip;
    std::vector<QString> trayMessages;
    // When false showMessage records nothing and returns false, so both routes for a message can
    // be made to fail together.
    bool trayMessagesWork = true;
    struct Notification {
        QString title;
        QString text;
        QString actionLabel;
        // Kept as given; calling it stands for the user choosing the notification's action.
        std::function<void()> action;
    };
    // Every notification that was shown, in order; tests count them by title.
    std::vector<Notification> notifications;
};

class FakeTray final : public TrayIcon {
public:
    // Takes a shared copy of the log, so the log stays alive for the test after the window
    // destroys this tray.
    explicit FakeTray(std::shared_ptr<DesktopLog> log) : log(std::move(log)) {}
    bool isAvailable() const override { return log->trayAvailable; }
    // Keeps the window's callback; tests call it after changing trayAvailable to announce a tray
    // host arriving or leaving.
    void watchAvailability(std::function<void()> changed) override {
        log->availabilityChanged = std::move(changed);
    }
    // The menu and callback are only recorded; nothing is drawn, and a test acts on them directly.
    void show(QMenu* menu, std::function<void()> activated) override {
        log->menu = menu;
        log->activated = std::move(activated);
    }
    void setLook(TrayLook look, const QString& toolTip) override {
        log->look = look;
        log->toolTip = toolTip;
    }
    bool showMessage(const QString& title, const QString& text) override {
        if (!log->trayMessagesWork)
            return false;
        // Stored as title, a bar, then text, which is why tests match a message with startsWith on
        // the title followed by a bar.
        log->trayMessages.push_back(title + QLatin1Char('|') + text);
        return true;
    }

private:
    std::shared_ptr<DesktopLog> log;
};

class FakeNotifier final : public DesktopNotifier {
public:
    explicit FakeNotifier(std::shared_ptr<DesktopLog> log) : log(std::move(log)) {}
    void notify(const QString& title, const QString& text, const QString& actionLabel,
                std::function<void()> action, std::function<void(bool)> shown) override {
        // The shown callback runs before notify returns, with the same flag that decided whether
        // the notification was recorded.
        if (log->notifierWorks)
            log->notifications.push_back({title, text, actionLabel, std::move(action)});
        shown(log->notifierWorks);
    }

private:
    std::shared_ptr<DesktopLog> log;
};

class CMainWndTest : public testing::Test {
protected:
    // The loopback server's address reaches the window through the environment variable it reads,
    // and a stored registration lets the window start signed in without a welcome page.
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(server.address()));
        ASSERT_TRUE(StoreRegistration(*settings, u"", u"ann", u"secret", u"T-1"));
    }

    // Runs before the fixture's members are destroyed, so the window's destructor still finds
    // settings, the server and the connection fake alive.
    void TearDown() override {
        // The window goes before the store it points to.
        window.reset();
    }

    // Creates the window, visible, as a normal start does; laid out for that screen area when
    // one is given.
    void create(std::optional<QRect> screenArea = std::nullopt) {
        // Each call makes new tray and notifier factories over the same log, so entries and flags
        // set before a reset carry over to the next window.
        MainWindowOptions options;
        options.screenArea = screenArea;
        options.makeTray = [log = desktop] { return std::make_unique<FakeTray>(log); };
        options.makeNotifier = [log = desktop] { return std::make_unique<FakeNotifier>(log); };
        // Addresses the window asks to open are recorded and reported opened, so nothing leaves
        // the test; opened is a fixture member and outlives every window that captures this.
        options.openUrl = [this](const QUrl& address) {
            opened.push_back(address);
            return true;
        };
        options.publishing.connections = &connections;
        // Publishing timers come from the manual clock, so a retry waits until a test advances it
        // by clock.untilNext().
        options.publishing.timers = clock.factory();
        options.publishing.queueFile = queueFile;
        options.watcher.tree.wallClock = wallClock;
        // The window keeps a raw pointer to the store; a test that replaces settings must reset
        // the window first, as the test of a choice that cannot be saved does.
        window = std::make_unique<CMainWnd>(settings.get(), std::move(options));
        ASSERT_TRUE(window->Create(true));
        // Settled in front, as after a normal start, so that a dialog opened later keeps the
        // focus.
        window->activateWindow();
        // An active main window at the start is what the tests of foreground and background
        // notices rely on; those that need it inactive activate another widget afterwards.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), bound));
    }

    // With no argument this is the home folder itself; pictures, videos and test photos are
    // written under it.
    QString home(const QString& relative = {}) const {
        return environment.path(QStringLiteral("home/") + relative);
    }

    // The entry whose presence the tests check as the watching starts or stops.
    QString autostartEntry() const {
        return environment.path(QStringLiteral("config/autostart/Lumivista.desktop"));
    }

    // What another program (or the next start) reads from the settings file.
    std::u16string stored(std::u16string_view name) const {
        // A separate store opened on the same hive reads what is on disk, not what the window's
        // own store has in memory.
        SettingsStore reader(hive);
        return reader.getValue(name);
    }

    // A JPEG of its own in the home folder, its colour drawn from its name.
    QString photo(const QString& relative) const {
        // Intermediate folders are made first, so relative names such as a/b.JPG work.
        const QString file = home(relative);
        QDir().mkpath(QFileInfo(file).path());
        // The colour comes from qHash of the relative name, so pictures with different names
        // differ in their pixels as well.
        const QColor colour = QColor::fromRgb(static_cast<QRgb>(qHash(relative)));
        EXPECT_TRUE(WritePicture(file, QSize(64, 48), colour, "JPEG"));
        return file;
    }

    // The file names of the waiting pictures the status list shows, in order (each entry's
    // first line; the published ones after them are left out).
    std::vector<QString> listed() const {
        // Keys() runs parallel to the model's rows, row i with keys[i]; published rows are skipped
        // and each kept entry is cut to its first line.
        std::vector<QString> names;
        QAbstractItemModel* model = window->list().Control()->model();
        const std::vector<CStatusList::Key> keys = window->list().Keys();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (!window->list().IsPublished(keys[std::size_t(row)]))
                names.push_back(model->index(row, 0).data().toString().section(u'\n', 0, 0));
        }
        return names;
    }

    // Status labels are found by object name, statusLabel or progressLabel; null when no child has
    // the name.
    QLabel* label(const char* name) const {
        return window->findChild<QLabel*>(QString::fromLatin1(name));
    }

    // Answers the next settings or privacy dialog as a user would: clicks the choice for
    // `value`, then "Ok" or "Cancel".
    static ModalRunOverride::Runner answer(int value, bool ok) {
        // The value indexes modeButtons for a settings dialog and privacyButtons for any other, so
        // the enum values passed in must follow those arrays' orders, 0 being silentButton or
        // publicButton.
        return [value, ok](QDialog& dialog) {
            static const char* const modeButtons[] = {"silentButton", "askMeButton",
                                                      "manualButton"};
            static const char* const privacyButtons[] = {"publicButton", "privateButton"};
            auto* softKeyDialog = qobject_cast<SoftKeyDialog*>(&dialog);
            const char* name = qobject_cast<CSettingsDlg*>(&dialog) != nullptr
                                   ? modeButtons[value]
                                   : privacyButtons[value];
            // open() shows the dialog without a nested loop, so the clicks below run here while
            // ModalRunOverride stands in for the modal run.
            dialog.open();
            auto* choice = dialog.findChild<QRadioButton*>(QString::fromLatin1(name));
            // A dialog of another type or without the button fails the test and is cancelled, so
            // the command under test still returns.
            if (softKeyDialog == nullptr || choice == nullptr) {
                ADD_FAILURE() << "an unexpected dialog";
                dialog.done(SoftKeyDialog::resultCancel);
                return dialog.result();
            }
            choice->click();
            softKeyDialog->softKeys()->pressKey(ok ? SoftKeyBar::rightKey : SoftKeyBar::leftKey);
            // Pressing the soft key is expected to close the dialog; if it stays visible past
            // bound, done(0) ends it so the caller does not hang.
            if (!QTest::qWaitFor([&dialog] { return !dialog.isVisible(); }, bound)) {
                ADD_FAILURE() << "the dialog did not end";
                dialog.done(0);
            }
            return dialog.result();
        };
    }

    // The override is in force only during this OnCommand, which returns once the runner has
    // answered the settings dialog.
    void chooseMode(OperatingMode chosen, bool ok = true) {
        ModalRunOverride runs(answer(chosen, ok));
        window->OnCommand(ID_SETTINGS);
    }

    // Answers the next settings dialog by clicking "Publish over metered connections", then
    // "Ok" or "Cancel".
    void toggleMetered(bool ok) {
        // Answers like answer(), but on the metered check box: each call flips it, so two calls
        // with Ok turn it back.
        ModalRunOverride runs([ok](QDialog& dialog) {
            dialog.open();
            auto* check = dialog.findChild<QCheckBox*>(QStringLiteral("meteredCheck"));
            auto* softKeyDialog = qobject_cast<SoftKeyDialog*>(&dialog);
            if (softKeyDialog == nullptr || check == nullptr) {
                ADD_FAILURE() << "an unexpected dialog";
                dialog.done(SoftKeyDialog::resultCancel);
                return dialog.result();
            }
            check->click();
            softKeyDialog->softKeys()->pressKey(ok ? SoftKeyBar::rightKey : SoftKeyBar::leftKey);
            if (!QTest::qWaitFor([&dialog] { return !dialog.isVisible(); }, bound)) {
                ADD_FAILURE() << "the dialog did not end";
                dialog.done(0);
            }
            return dialog.result();
        });
        window->OnCommand(ID_SETTINGS);
    }

    // The value indexes privacyButtons, so Public and Private must be 0 and 1 in that order for
    // the right button to be clicked.
    void choosePrivacy(Privacy chosen, bool ok = true) {
        ModalRunOverride runs(answer(chosen, ok));
        window->OnCommand(ID_IMAGE_PRIVACY);
    }

    TemporaryEnvironment environment;
    // Built from environment, so it must stay declared after it; settings is built from this path
    // in turn and must stay after it.
    std::filesystem::path hive =
        localPath(environment.path(QStringLiteral("config/lumivista/registry.sqlite")));
    std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(hive);
    // Its address reaches the window through the environment in SetUp; tests set its behaviour to
    // fail, refuse or hold answers.
    LoopbackHttpServer server;
    FakeConnectionService connections;
    // Tests wait for untilNext to have a value, then advance exactly that far to fire the next
    // publishing timer.
    ManualClock clock;
    // Texts of the message boxes the window showed, in order; tests count and match them.
    MessageBoxRecorder messages;
    // In memory unless set; the watcher's wall clock is the system's unless set.
    std::filesystem::path queueFile;
    // Set by tests that steer the watcher's time, and read when create() builds the options.
    std::function<timespec()> wallClock;
    std::unique_ptr<CMainWnd> window;
    // No tray unless a test gives one.
    std::shared_ptr<DesktopLog> desktop = std::make_shared<DesktopLog>();
    // Addresses the window asked to open, in order.
    std::vector<QUrl> opened;
};

TEST_F(CMainWndTest, FirstStartShowsIdleAndWatchesAndStartsAtLogin) {
    // No autostart entry exists in the fresh environment, so the later check shows the start wrote
    // one.
    ASSERT_FALSE(QFile::exists(autostartEntry()));

    create();

    // The fixture stored only a registration, so silent and private are the values in force
    // without any choice, and the controller follows the same mode.
    EXPECT_EQ(window->GetMode(), Silent);
    EXPECT_EQ(window->GetPrivacy(), Private);
    EXPECT_EQ(window->controller().GetMode(), Silent);
    EXPECT_TRUE(window->IsWatching());
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    EXPECT_EQ(label("statusLabel")->text(), QStringLiteral("Publishing Status: Idle"));
    EXPECT_EQ(label("progressLabel")->text(), QStringLiteral("Publishing Progress: None"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Lumivista"));
}

TEST_F(CMainWndTest, ThePicturesOfTheHomeFolderReachTheQueueOrTheAskWindowByMode) {
    create();
    // The watcher is given time to finish setting up, so the photo written next is seen as a new
    // file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->pictureWatcher()->IsSettingUp(); }, bound));

    photo(QStringLiteral("Pictures/IMG_0001.jpg"));
    // Silent mode queues the photo without asking, so it appears as the one waiting entry.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().size() == 1; }, bound));
    EXPECT_EQ(listed(), std::vector{QStringLiteral("IMG_0001.jpg")});

    // In ask mode a new photo becomes a question in the ask window, and the queue keeps its single
    // earlier entry.
    chooseMode(AskMe);
    const QString asked = photo(QStringLiteral("Pictures/IMG_0002.jpg"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !window->askToPublishWindow().Questions().empty(); }, bound));
    EXPECT_EQ(window->askToPublishWindow().Questions().front(), asked.toStdU16String());
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(CMainWndTest, AStartPublishesWhatWasMadeSinceTheLastAndTheFirstNothingOld) {
    // A queue file on disk keeps the watch point from one window to the next.
    queueFile = queue::QueueStore::defaultPath();
    const std::filesystem::path scratch = localPath(environment.path(QStringLiteral("state")));
    std::int64_t wallMs = 0;
    // wallMs is captured by reference, so every assignment below moves the watcher's clock.
    wallClock = [&wallMs] { return WallTime(wallMs); };
    const auto storedPoint = [this] {
        const auto store = queue::QueueStore::open(queueFile);
        return store != nullptr ? store->watchPoint() : std::nullopt;
    };
    photo(QStringLiteral("Pictures/old.jpg"));
    // old.jpg is written before the clock is set to this point; the first start stores the point,
    // and old.jpg, made earlier, is never queued.
    wallMs = PointAfterEverythingSoFar(scratch);
    create();
    // The queue file must hold that point before the window goes, as the later start reads it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedPoint() == wallMs; }, bound));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->pictureWatcher()->IsSettingUp(); }, bound));
    // Moved on before the window goes, so new.jpg, written while no window runs, is the one
    // picture made since the last start.
    wallMs = PointAfterEverythingSoFar(scratch);
    window.reset();

    photo(QStringLiteral("Pictures/new.jpg"));
    create();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().size() == 1; }, bound));
    EXPECT_EQ(listed(), std::vector{QStringLiteral("new.jpg")});
}

// After the service refused the account the user quit; at the next start the welcome page
// comes, and while the user registers there, the queue read back found no account to send with.
// Once registered, what waited goes at once, with no new picture needed.
TEST_F(CMainWndTest, WhatWaitedGoesOnceTheUserRegistersOnTheWelcomePageAtTheStart) {
    queueFile = queue::QueueStore::defaultPath();
    // Manual mode keeps the watcher from queueing anything, so the only waiting picture is the one
    // enqueued by hand.
    ASSERT_TRUE(settings->setOperatingMode(Manual));
    create();
    const QString waiting = photo(QStringLiteral("waiting.jpg"));
    // Written to the queue file, which the next window reads back.
    ASSERT_TRUE(window->controller().Enqueue(waiting.toStdU16String()));
    window.reset();
    // An empty terminal id stands for the lost registration, so the next Create raises the welcome
    // page through the override below.
    ASSERT_TRUE(settings->setValue(u"tid", u"", true));

    bool loadedFirst = false;
    bool signedOut = false;
    std::size_t asked = 0;
    // The runner stands for the welcome page; window is already assigned when Create runs it,
    // which is why the waits inside can read the controller.
    ModalRunOverride runs([&](QDialog&) {
        // The queue is read back while the page is up, and the connection comes.
        loadedFirst = QTest::qWaitFor(
            [&] { return window != nullptr && window->controller().State().waiting == 1; }, bound);
        // A connection delivered while the page is up finds no account, so the reason turns to
        // SignIn.
        connections.deliver(0x10);
        signedOut = QTest::qWaitFor(
            [&] { return window->controller().State().reason == PublishingState::Reason::SignIn; },
            bound);
        // Storing a registration and accepting is what the user registering on the page leaves
        // behind.
        StoreRegistration(*settings, u"", u"ann", u"secret", u"T-2");
        // The connection requests so far; one more must follow as soon as Create returns, without
        // any new picture.
        asked = connections.requests.size();
        return int(QDialog::Accepted);
    });
    // Built by hand like create(), with the same tray, notifier, connections, clock and queue
    // file.
    MainWindowOptions options;
    options.makeTray = [log = desktop] { return std::make_unique<FakeTray>(log); };
    options.makeNotifier = [log = desktop] { return std::make_unique<FakeNotifier>(log); };
    options.publishing.connections = &connections;
    options.publishing.timers = clock.factory();
    options.publishing.queueFile = queueFile;
    window = std::make_unique<CMainWnd>(settings.get(), std::move(options));
    ASSERT_TRUE(window->Create(true));
    EXPECT_TRUE(loadedFirst);
    EXPECT_TRUE(signedOut) << "the queue found no account to send with";
    ASSERT_EQ(connections.requests.size(), asked + 1) << "the connection is asked for at once";
    connections.deliver(0x10);
    // A request at the server and an empty waiting list mean the old picture went out with the new
    // registration.
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() == 1, bound);
    QTRY_VERIFY_WITH_TIMEOUT(listed().empty(), bound);
    EXPECT_NE(window->controller().State().reason, PublishingState::Reason::SignIn);
}

// A clean quit keeps how far the watching reached: the next start catches up from there, not
// from the start before.
TEST_F(CMainWndTest, AQuitKeepsTheTimeUpToWhichEveryNewPictureWasSeen) {
    queueFile = queue::QueueStore::defaultPath();
    const std::filesystem::path scratch = localPath(environment.path(QStringLiteral("state")));
    // The wall clock starts past every file so far under scratch, and the first start must store
    // that point.
    std::int64_t wallMs = PointAfterEverythingSoFar(scratch);
    wallClock = [&wallMs] { return WallTime(wallMs); };
    const auto storedPoint = [this] {
        const auto store = queue::QueueStore::open(queueFile);
        return store != nullptr ? store->watchPoint() : std::nullopt;
    };
    create();
    // The first start stores the clock's reading as its point before the test goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return storedPoint() == wallMs; }, bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Quit only once the catch-up is over and the watcher complete; before then the point
            // kept could not be the quit time.
            const CPictureWatcher& watcher = *window->pictureWatcher();
            return !watcher.IsCatchingUp() && watcher.IsComplete();
        },
        bound));

    // Ten minutes on, the window's Quit, then the window goes as the program's end takes it.
    wallMs += 600'000;
    window->Quit();
    window.reset();
    // The point is kept a second short of the time, for the file system's coarse clock.
    EXPECT_EQ(storedPoint(), wallMs - 1'000);
}

// The last pictures published before the stop come back with the window: in the list as
// published, each with when it went, and none of them the queue's to take off.
TEST_F(CMainWndTest, AStartListsTheLastPicturesPublishedBeforeIt) {
    queueFile = queue::QueueStore::defaultPath();
    {
        const auto store = queue::QueueStore::open(queueFile);
        ASSERT_NE(store, nullptr);
        // 25 pictures with inodes 100 to 124 and the same publish time; the list is expected to
        // bring back 20 of them.
        std::vector<queue::QueuedPicture> pictures(25);
        for (std::size_t index = 0; index < pictures.size(); ++index) {
            pictures[index].path =
                home(QStringLiteral("Pictures/IMG_%1.jpg").arg(index)).toStdString();
            pictures[index].file.inode = 100 + index;
        }
        // All are added first, then each is published by its id, file and path, so the queue holds
        // none as waiting.
        ASSERT_TRUE(store->add(pictures));
        for (const queue::QueuedPicture& picture : pictures)
            ASSERT_TRUE(store->publish(picture.id, picture.file, picture.path, 1'765'000'000'000));
    }
    create();
    // With 25 published and 20 shown, row r holds IMG_(r+5): rows 0 to 19 are IMG_5 to IMG_24, the
    // first five dropped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->list().Keys().size() == 20; }, bound));
    QAbstractItemModel* model = window->list().Control()->model();
    const std::vector<CStatusList::Key> keys = window->list().Keys();
    for (int row = 0; row < 20; ++row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(window->list().IsPublished(keys[std::size_t(row)]));
        const QString text = model->index(row, 0).data().toString();
        EXPECT_EQ(text.section(u'\n', 0, 0), QStringLiteral("IMG_%1.jpg").arg(row + 5));
        EXPECT_TRUE(text.section(u'\n', 1).startsWith(QStringLiteral("Published")))
            << text.toStdString();
    }
    // None of the rows counts as waiting.
    EXPECT_TRUE(listed().empty());
    // Even as the current row, a published picture leaves Don't send disabled.
    window->list().Control()->setCurrentIndex(model->index(19, 0));
    EXPECT_FALSE(window->softKeys()->isCommandEnabled(ID_DONT_SEND));
}

TEST_F(CMainWndTest, ManualModeAtStartNeitherWatchesNorStartsAtLogin) {
    // Manual is stored before the window exists, so the start itself runs in manual mode.
    ASSERT_TRUE(settings->setOperatingMode(Manual));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(autostartEntry()).path()));
    // An autostart entry left over from an earlier run; a manual start must remove it.
    ASSERT_TRUE(WriteBytes(autostartEntry(), "[Desktop Entry]\n"));

    create();

    EXPECT_EQ(window->GetMode(), Manual);
    EXPECT_FALSE(window->IsWatching());
    EXPECT_FALSE(QFile::exists(autostartEntry()));
}

TEST_F(CMainWndTest, OnlyAChangeOfTheWatchingTouchesTheWatcherAndTheStartAtLogin) {
    create();
    // Gone behind the program's back: only a start of the watching writes it again.
    ASSERT_TRUE(QFile::remove(autostartEntry()));

    // Silent to ask keeps the watching on, so neither the watcher nor the entry is touched and the
    // removed entry stays gone.
    chooseMode(AskMe);
    EXPECT_EQ(window->GetMode(), AskMe);
    EXPECT_EQ(window->controller().GetMode(), AskMe);
    EXPECT_EQ(stored(u"operatingMode"), u"askme");
    EXPECT_TRUE(window->IsWatching());
    EXPECT_FALSE(QFile::exists(autostartEntry()));

    // Ask to manual stops the watching; the entry is already gone and stays so.
    chooseMode(Manual);
    EXPECT_EQ(stored(u"operatingMode"), u"manual");
    EXPECT_FALSE(window->IsWatching());
    EXPECT_FALSE(QFile::exists(autostartEntry()));

    // Manual to silent starts the watching again, and only that change writes the entry back.
    chooseMode(Silent);
    EXPECT_EQ(stored(u"operatingMode"), u"silent");
    EXPECT_EQ(window->controller().GetMode(), Silent);
    EXPECT_TRUE(window->IsWatching());
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    // No save failed, so the window showed no message box.
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(CMainWndTest, APrivacyChangeIsStoredAndLeavesTheWatchingAlone) {
    create();
    ASSERT_TRUE(QFile::remove(autostartEntry()));

    // Changing privacy stores it but is no change of the watching, so the removed entry is not
    // written again.
    choosePrivacy(Public);

    EXPECT_EQ(window->GetPrivacy(), Public);
    EXPECT_EQ(stored(u"public"), u"public");
    EXPECT_TRUE(window->IsWatching());
    EXPECT_FALSE(QFile::exists(autostartEntry()));
}

TEST_F(CMainWndTest, ADialogCancelledOrGivingTheValueInForceStoresNothing) {
    create();
    ASSERT_TRUE(QFile::remove(autostartEntry()));
    // Another program changes both values; a store of the window's would write its own over
    // them.
    {
        // A second store on the same hive stands for the other program.
        SettingsStore other(hive);
        ASSERT_TRUE(other.setOperatingMode(Manual));
        ASSERT_TRUE(other.setPrivacy(Public));
    }

    // Cancel on manual, then Ok on silent, already in force; Cancel on public, then Ok on private,
    // also in force: none of the four may write.
    chooseMode(Manual, false);
    chooseMode(Silent, true);
    choosePrivacy(Public, false);
    choosePrivacy(Private, true);

    EXPECT_EQ(window->GetMode(), Silent);
    EXPECT_EQ(window->GetPrivacy(), Private);
    // The other program's values survive on disk while the window keeps its own in force.
    EXPECT_EQ(stored(u"operatingMode"), u"manual");
    EXPECT_EQ(stored(u"public"), u"public");
    EXPECT_TRUE(window->IsWatching());
    EXPECT_FALSE(QFile::exists(autostartEntry()));
}

TEST_F(CMainWndTest, TheMeteredChoiceIsStoredAndPutInForceAndCancelLeavesIt) {
    create();
    // On by default at a first start.
    EXPECT_TRUE(window->controller().GetPublishOverMetered());

    // The check box is flipped but Cancel discards it: still on, still stored as yes.
    toggleMetered(false);
    EXPECT_TRUE(window->controller().GetPublishOverMetered());
    EXPECT_EQ(stored(u"publishOverMetered"), u"yes");

    // Ok with the box flipped turns it off at once and stores no, leaving the mode as it was.
    toggleMetered(true);
    EXPECT_FALSE(window->controller().GetPublishOverMetered());
    EXPECT_EQ(stored(u"publishOverMetered"), u"no");
    EXPECT_EQ(window->GetMode(), Silent);
    EXPECT_EQ(stored(u"operatingMode"), u"silent");

    // The next start takes it from the settings.
    window.reset();
    create();
    EXPECT_FALSE(window->controller().GetPublishOverMetered());
}

TEST_F(CMainWndTest, AChoiceThatCannotBeSavedIsReportedAndNotPutInForce) {
    // The window goes before settings is replaced, since it points to the old store.
    window.reset();
    // 200 ms waits make each save give up quickly while the hive is locked.
    settings = std::make_unique<SettingsStore>(hive, SettingsWaits{200ms, 200ms});
    create();
    // Taken after create(), so the start saves freely and only the three choices below meet the
    // lock.
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    ASSERT_TRUE(lock.isHeld());

    chooseMode(Manual);
    choosePrivacy(Public);
    toggleMetered(true);

    // One message per choice, in the order the choices were made.
    ASSERT_EQ(messages.shown.size(), 3u);
    EXPECT_TRUE(messages.shown[0].contains(QStringLiteral("publishing mode could not be saved")));
    EXPECT_TRUE(messages.shown[1].contains(QStringLiteral("image privacy could not be saved")));
    EXPECT_TRUE(
        messages.shown[2].contains(QStringLiteral("metered connections could not be saved")));
    // None of the three is in force: metered stays on, the mode silent, privacy private, and the
    // watching and the entry are unchanged.
    EXPECT_TRUE(window->controller().GetPublishOverMetered());
    EXPECT_EQ(window->GetMode(), Silent);
    EXPECT_EQ(window->controller().GetMode(), Silent);
    EXPECT_EQ(window->GetPrivacy(), Private);
    EXPECT_TRUE(window->IsWatching());
    EXPECT_TRUE(QFile::exists(autostartEntry()));
    // Once the lock is gone the file still holds the values from before the three choices.
    lock.release();
    EXPECT_EQ(stored(u"operatingMode"), u"silent");
    EXPECT_EQ(stored(u"public"), u"private");
    EXPECT_EQ(stored(u"publishOverMetered"), u"yes");
}

TEST_F(CMainWndTest, TheSoftKeysAreExitAndOptionsWithItsFiveItemsInOrder) {
    create();
    SoftKeyBar* keys = window->softKeys();

    EXPECT_EQ(keys->keyText(SoftKeyBar::leftKey), QStringLiteral("Exit"));
    EXPECT_EQ(keys->keyText(SoftKeyBar::rightKey), QStringLiteral("Options"));
    // The first QMenu child of the bar is taken as the Options menu; its actions are compared by
    // text, in order.
    auto* options = keys->findChild<QMenu*>();
    ASSERT_NE(options, nullptr);
    std::vector<QString> items;
    for (const QAction* action : options->actions())
        items.push_back(action->text());
    EXPECT_EQ(items,
              (std::vector<QString>{QStringLiteral("Add photo and publish"),
                                    QStringLiteral("Add video and publish"),
                                    QStringLiteral("Don't send these photos"),
                                    QStringLiteral("Settings"), QStringLiteral("Image Privacy")}));
}

TEST_F(CMainWndTest, EachMenuItemRunsItsCommand) {
    create();
    const QString first = photo(QStringLiteral("Pictures/one.jpg"));
    std::vector<QString> pickers;
    // Every picker returns the one photo and records its title, so both pickers' requests can be
    // checked afterwards.
    FilePickerOverride picker([&](QWidget*, const FilePickerRequest& request) {
        pickers.push_back(request.title);
        return QStringList{first};
    });
    std::vector<std::string> dialogs;
    // Every dialog is recorded by class name and cancelled at once, so the settings and privacy
    // items change nothing.
    ModalRunOverride runs([&](QDialog& dialog) {
        dialogs.push_back(dialog.metaObject()->className());
        return SoftKeyDialog::resultCancel;
    });
    auto* options = window->softKeys()->findChild<QMenu*>();
    ASSERT_NE(options, nullptr);
    const QList<QAction*> actions = options->actions();
    // Five actions, in the order the previous test checked: photo, video, don't send, settings,
    // privacy.
    ASSERT_EQ(actions.size(), 5);

    actions[0]->trigger();
    EXPECT_EQ(listed(), std::vector{QStringLiteral("one.jpg")});
    // The video item's picker also returns the photo, already listed; the list being empty after
    // one Don't send shows no second entry was made.
    actions[1]->trigger();
    EXPECT_EQ(pickers,
              (std::vector{QStringLiteral("Select Photo"), QStringLiteral("Select Video")}));
    // Row 0 made current, since Don't send acts on the current row.
    window->list().Control()->setCurrentIndex(window->list().Control()->model()->index(0, 0));
    actions[2]->trigger();
    EXPECT_TRUE(listed().empty()) << "the selected picture leaves the queue";
    actions[3]->trigger();
    actions[4]->trigger();
    EXPECT_EQ(dialogs, (std::vector<std::string>{"CSettingsDlg", "CImagePrivacy"}));

    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), bound));
    // Without a tray the left key, Exit, only minimises the window, which may happen later than
    // the key press, hence the wait.
    window->softKeys()->pressKey(SoftKeyBar::leftKey);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, bound));
    EXPECT_TRUE(window->isVisible()) << "Exit leaves the program running";
}

TEST_F(CMainWndTest, TheStatusLinesAndTheListKeepTheirPlacesInTheClientArea) {
    create();
    // The client widget holds the labels and the list; it is resized directly to check the
    // placement at two sizes.
    QWidget* client = window->findChild<QWidget*>(QStringLiteral("client"));
    ASSERT_NE(client, nullptr);
    // At 240 by 268 the labels are 234 wide at y 3 and 27, 24 high each, and the list is 234 by
    // 214 from y 51, leaving 3 pixels of margin on every side.
    for (const QSize size : {QSize(240, 268), QSize(480, 600)}) {
        client->resize(size);
        // Sends the posted layout events, so the geometry is read after the new size took effect.
        QCoreApplication::sendPostedEvents();
        const int width = client->width();
        const int height = client->height();
        SCOPED_TRACE(width);
        EXPECT_EQ(label("statusLabel")->geometry(), QRect(3, 3, width - 6, 24));
        EXPECT_EQ(label("progressLabel")->geometry(), QRect(3, 27, width - 6, 24));
        EXPECT_EQ(window->list().Control()->geometry(), QRect(3, 51, width - 6, height - 54));
    }
    EXPECT_EQ(window->list().Control()->parentWidget(), client);
    EXPECT_EQ(label("statusLabel")->textFormat(), Qt::PlainText);
    EXPECT_EQ(label("progressLabel")->textFormat(), Qt::PlainText);

    // With plain text format the markup is shown as written, not rendered bold.
    window->setProgressText(QStringLiteral("Publishing Progress: <b>x</b>.jpg (5%)"));
    EXPECT_EQ(label("progressLabel")->text(),
              QStringLiteral("Publishing Progress: <b>x</b>.jpg (5%)"));
}

// A desktop window is narrower than the line that says how many wait and why: the line goes on
// over the lines it needs and the list starts below it. A phone keeps its one line.
TEST_F(CMainWndTest, TheProgressLineWrapsOnADesktopAndStaysOneLineOnAPhone) {
    const QString line = QStringLiteral(
        "Publishing Progress: 4 photos waiting: The service cannot be reached, next try at 14:00");
    for (const bool onDesktop : {true, false}) {
        SCOPED_TRACE(onDesktop ? "desktop" : "phone");
        // A 1280 by 770 area gives the desktop layout, 480 by 800 the phone's, as the screen-area
        // option decides.
        create(onDesktop ? QRect(0, 0, 1280, 770) : QRect(0, 0, 480, 800));
        const auto* progress = window->findChild<QLabel*>(QStringLiteral("progressLabel"));
        ASSERT_NE(progress, nullptr);
        // The label's height before the long text: one line.
        const int oneLine = progress->height();
        window->setProgressText(line);
        EXPECT_EQ(progress->text(), line);
        if (onDesktop) {
            // At least as high as the label needs at its width, so all the wrapped lines are
            // shown.
            EXPECT_GE(progress->height(), progress->heightForWidth(progress->width()));
            EXPECT_GT(progress->height(), oneLine) << "the whole line is shown";
        } else {
            EXPECT_EQ(progress->height(), oneLine);
        }
        const QRect list = window->list().Control()->geometry();
        EXPECT_GE(list.top(), progress->geometry().bottom()) << "the list starts below the line";
        // Reset so the next pass creates a fresh window for the other screen.
        window.reset();
    }
}

TEST_F(CMainWndTest, APhoneScreenGetsTheMaximisedWindowAndADesktopOneThatIsRemembered) {
    // Desktop defaults centre a 480 by 640 window: in 1280 by 770 that is x (1280-480)/2 = 400 and
    // y (770-640)/2 = 65; in the low 1024 by 500 area at y 30 the height is cut to 500, x is 272
    // and y 30. A stored place off the screen or larger than it falls back to that default, and
    // 599 wide still counts as a phone.
    const struct {
        const char* name;
        QRect available;
        std::optional<StoredGeometry> stored;
        bool maximised;
        QRect expected; // on a desktop
    } cases[] = {
        {"phone", {0, 0, 480, 800}, std::nullopt, true, {}},
        {"phone with a stored place", {0, 0, 599, 800}, StoredGeometry{10, 10, 300, 300}, true, {}},
        {"desktop, first start", {0, 0, 1280, 770}, std::nullopt, false, {400, 65, 480, 640}},
        {"desktop, low screen", {0, 30, 1024, 500}, std::nullopt, false, {272, 30, 480, 500}},
        {"desktop, remembered",
         {0, 0, 1280, 770},
         StoredGeometry{700, 90, 500, 400},
         false,
         {700, 90, 500, 400}},
        {"desktop, remembered off the screen",
         {0, 0, 1280, 770},
         StoredGeometry{1250, 760, 500, 400},
         false,
         {400, 65, 480, 640}},
        {"desktop, remembered larger than the screen",
         {0, 0, 1280, 770},
         StoredGeometry{0, 0, 2000, 400},
         false,
         {400, 65, 480, 640}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A stored place is written through the window's store; otherwise the value is removed
        // straight from the hive and the store reloaded to read the removal.
        if (entry.stored) {
            ASSERT_TRUE(settings->setWindowGeometry(*entry.stored));
        } else {
            auto key = registry::RegistryKey::open(hive, SettingsStore::keyPath);
            ASSERT_TRUE(key && key->remove(u"windowGeometry"));
            settings->reload();
        }
        create(entry.available);
        EXPECT_EQ(window->OnDesktop(), !entry.maximised);
        // Phone and desktop layouts use different icon sizes in the list.
        EXPECT_EQ(window->list().Control()->iconSize(),
                  entry.maximised ? CStatusList::IconSize() : CStatusList::DesktopIconSize());
        EXPECT_EQ(window->isMaximized(), entry.maximised);
        if (!entry.maximised) {
            EXPECT_EQ(window->geometry(), entry.expected);
        }
        // The window goes before the next case, so the check below reads what its destruction left
        // in the store.
        window.reset();
        // A phone's window leaves the stored place as it was.
        if (entry.maximised) {
            EXPECT_EQ(settings->getWindowGeometry(), entry.stored);
        }
    }
}

TEST_F(CMainWndTest, ADesktopWindowComesBackWhereTheUserLeftIt) {
    const QRect desktop(0, 0, 1280, 770);
    create(desktop);
    window->setGeometry(100, 120, 520, 600);
    // Exit writes the place to the file at once, as a separate store reading the hive shows.
    window->OnCommand(ID_EXIT);
    EXPECT_EQ(SettingsStore(hive).getWindowGeometry(), (StoredGeometry{100, 120, 520, 600}));
    // Moved once more before the window goes: the last place counts.
    window->setGeometry(90, 80, 500, 610);
    window.reset();
    EXPECT_EQ(SettingsStore(hive).getWindowGeometry(), (StoredGeometry{90, 80, 500, 610}));
    // Reloaded so the fixture's store reads the last place from the file before the next window
    // uses it.
    settings->reload();

    create(desktop);
    EXPECT_EQ(window->geometry(), QRect(90, 80, 500, 610));
    EXPECT_FALSE(window->isMaximized());
}

QAction* trayAction(const DesktopLog& log, const char* name) {
    // Null before the window put its icon up, or when no action in the menu has that object name.
    return log.menu == nullptr ? nullptr : log.menu->findChild<QAction*>(QString::fromLatin1(name));
}

TEST(GalleryAddressTest, EachPartIsEncodedAsAPathNeedsIt) {
    // The service gains http when it names no scheme and keeps https or a port it names; the base
    // path's blank becomes %20 and its trailing slash is not doubled; every reserved character of
    // the account is encoded, e.g. a/b?c#d e gives a%2Fb%3Fc%23d%20e, and a non-ASCII letter gives
    // its UTF-8 bytes. An empty account, or a host with a blank and port 99999, gives no valid
    // address.
    const struct {
        std::u16string service;
        std::u16string basePath;
        std::u16string account;
        QString expected; // empty: no address
    } cases[] = {
        {u"127.0.0.1:8080", u"", u"ann", QStringLiteral("http://127.0.0.1:8080/u/ann")},
        {u"photos.example", u"/gallery", u"ann",
         QStringLiteral("http://photos.example/gallery/u/ann")},
        {u"http://photos.example:81", u"/a b/", u"ann",
         QStringLiteral("http://photos.example:81/a%20b/u/ann")},
        {u"photos.example", u"", u"a/b?c#d e",
         QStringLiteral("http://photos.example/u/a%2Fb%3Fc%23d%20e")},
        {u"photos.example", u"", u"\u00e9\r\n\"",
         QStringLiteral("http://photos.example/u/%C3%A9%0D%0A%22")},
        {u"https://photos.example", u"/g", u"ann",
         QStringLiteral("https://photos.example/g/u/ann")},
        {u"https://photos.example:8443", u"", u"ann",
         QStringLiteral("https://photos.example:8443/u/ann")},
        {u"photos.example", u"", u"", QString()},
        {u"bad host:99999", u"", u"ann", QString()},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.expected.toStdString());
        const QUrl address = GalleryAddress(entry.service, entry.basePath, entry.account);
        // An empty expected text marks the cases with no address; only isValid is checked then.
        if (entry.expected.isEmpty()) {
            EXPECT_FALSE(address.isValid());
        } else {
            EXPECT_EQ(address.toString(QUrl::FullyEncoded), entry.expected);
        }
    }
}

TEST_F(CMainWndTest, ExitAndClosingHideToTheTrayWhereThereIsOneAndMinimiseWhereNot) {
    for (const bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "tray" : "no tray");
        // The fake tray reads the flag when the window asks, so it applies to the window created
        // next.
        desktop->trayAvailable = withTray;
        create(QRect(0, 0, 1280, 770));
        EXPECT_EQ(window->HasTray(), withTray);
        window->OnCommand(ID_EXIT);
        if (withTray) {
            EXPECT_FALSE(window->isVisible());
            ASSERT_NE(desktop->menu, nullptr);
            // Calling the stored callback stands for a click on the icon, which must show the
            // window.
            desktop->activated();
            EXPECT_TRUE(window->isVisible());
            // Closing hides too, and the program goes on.
            EXPECT_TRUE(window->close() == false || !window->isVisible());
            EXPECT_FALSE(window->isVisible());
            // The tray menu's show item brings the window back visible and not minimised.
            trayAction(*desktop, "showAction")->trigger();
            EXPECT_TRUE(window->isVisible());
            EXPECT_FALSE(window->isMinimized());
            // Quit ends it: the window closes for good.
            trayAction(*desktop, "quitAction")->trigger();
            EXPECT_FALSE(window->isVisible());
        } else {
            // The minimise can come later than the command, so the test waits for it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, bound));
            EXPECT_TRUE(window->isVisible());
        }
        // A fresh window per pass; trayAvailable is set anew before each create.
        window.reset();
    }
}

TEST_F(CMainWndTest, TheTrayMenuPausesOpensTheGalleryAndTheSettings) {
    desktop->trayAvailable = true;
    create(QRect(0, 0, 1280, 770));
    ASSERT_NE(desktop->menu, nullptr);
    QStringList texts;
    // Separators are skipped, leaving the five items in their order.
    for (QAction* action : desktop->menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Show Lumivista"), QStringLiteral("Pause publishing"),
                           QStringLiteral("Open my gallery"), QStringLiteral("Settings"),
                           QStringLiteral("Quit")}));
    EXPECT_EQ(desktop->look, TrayLook::Idle);
    // The tooltip is the program's name with the state on a second line.
    EXPECT_EQ(desktop->toolTip, QStringLiteral("Lumivista\nIdle"));

    QAction* pause = trayAction(*desktop, "pauseAction");
    // Pausing is stored in the file at once, put in force in the controller, and the item then
    // offers resuming.
    pause->trigger();
    EXPECT_TRUE(SettingsStore(hive).getPublishingPaused());
    EXPECT_TRUE(window->controller().IsPaused());
    EXPECT_EQ(pause->text(), QStringLiteral("Resume publishing"));
    // Pictures are still queued; only sending waits, and the tray says why.
    const QString waiting = photo(QStringLiteral("held.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{waiting}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    // A connection arrives, yet the controller waits for resume rather than sending.
    connections.deliver(0x10);
    QTRY_COMPARE_WITH_TIMEOUT(window->controller().GetWaiting(),
                              PublishingController::Waiting::ForResume, bound);
    EXPECT_EQ(listed(), std::vector{QStringLiteral("held.jpg")});
    EXPECT_EQ(desktop->look, TrayLook::Waiting);
    EXPECT_TRUE(desktop->toolTip.contains(QStringLiteral("1 photo waiting: Publishing paused")))
        << desktop->toolTip.toStdString();
    // A restart keeps the pause.
    window.reset();
    // Reloaded after the window went, so the next one reads the pause from the file.
    settings->reload();
    create(QRect(0, 0, 1280, 770));
    EXPECT_TRUE(window->controller().IsPaused());
    pause = trayAction(*desktop, "pauseAction");
    EXPECT_EQ(pause->text(), QStringLiteral("Resume publishing"));
    // Resuming clears the stored pause; with the next connection the held picture goes out.
    pause->trigger();
    EXPECT_FALSE(SettingsStore(hive).getPublishingPaused());
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().empty(); }, bound));

    // The gallery address is built from the loopback server's address and the stored account, and
    // opened through the recorded openUrl.
    trayAction(*desktop, "galleryAction")->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(),
              QStringLiteral("http://%1/u/ann").arg(QString::fromStdString(server.address())));

    std::vector<std::string> dialogs;
    {
        // Dialogs are recorded by class and cancelled; Exit first hides the window to the tray,
        // and the settings item must bring it back while its dialog runs.
        ModalRunOverride runs([&](QDialog& dialog) {
            dialogs.push_back(dialog.metaObject()->className());
            return int(SoftKeyDialog::resultCancel);
        });
        window->OnCommand(ID_EXIT);
        trayAction(*desktop, "settingsAction")->trigger();
        EXPECT_TRUE(window->isVisible()) << "the window comes forward with the dialog";
        // QTRY, since the dialog may be started from the event loop rather than inside the
        // trigger.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), std::size_t(1), bound);
    }
    EXPECT_EQ(dialogs, std::vector<std::string>{"CSettingsDlg"});
}

TEST_F(CMainWndTest, NotificationsComeOncePerBurstAndTheGalleryHintOnce) {
    desktop->trayAvailable = true;
    LoopbackHttpServer::Behaviour failing;
    failing.status = 500;
    // Every upload gets status 500 until the behaviour is reset.
    server.setBehaviour(failing);
    create(QRect(0, 0, 1280, 770));
    // Another window takes the focus, so the main window is in the background and a failure is
    // told by notification.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, bound));

    const QString first = photo(QStringLiteral("first.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{first}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    connections.deliver(0x10);
    QTRY_COMPARE_WITH_TIMEOUT(desktop->notifications.size(), std::size_t(1), bound);
    EXPECT_EQ(desktop->notifications[0].title, QStringLiteral("Photos could not be published"));
    // The tray turns to its attention look with the failure.
    EXPECT_EQ(desktop->look, TrayLook::Attention);
    // Tried again and failing again: the same burst, no second notification.
    const auto tryAgain = [&] {
        // A retry: wait for the manual clock to hold a timer, advance exactly to it, then deliver
        // the connection the retry asks for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock.untilNext().has_value(); }, bound));
        clock.advance(*clock.untilNext());
        connections.deliver(0x10);
    };
    // Two more attempts reach the server and fail; the state goes back to Retrying each time
    // without a second notification.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t requests = server.requests().size();
        tryAgain();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() > requests; }, bound));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return window->controller().State().reason == PublishingState::Reason::Retrying;
            },
            bound));
    }
    EXPECT_EQ(desktop->notifications.size(), 1u);

    // It goes out: the first published picture brings the gallery, once.
    server.setBehaviour({});
    // This retry meets a service that accepts; a further connection is delivered before waiting
    // for the list to empty.
    tryAgain();
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().empty(); }, bound));
    ASSERT_EQ(desktop->notifications.size(), 2u);
    EXPECT_EQ(desktop->notifications[1].title, QStringLiteral("Your first photo is published"));
    EXPECT_EQ(desktop->notifications[1].actionLabel, QStringLiteral("Open my gallery"));
    // Stored as shown, so no later start gives it again.
    EXPECT_TRUE(SettingsStore(hive).getGalleryHintShown());
    // Choosing the notification's action opens the gallery through openUrl.
    desktop->notifications[1].action();
    EXPECT_EQ(opened.size(), 1u);

    const QString second = photo(QStringLiteral("second.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{second}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().empty(); }, bound));
    // A later success brings nothing: still two notifications.
    EXPECT_EQ(desktop->notifications.size(), 2u);
}

TEST_F(CMainWndTest, ATrayThatComesLaterTakesTheWindowOnlyOnceItsIconIsUp) {
    // The program started at login before the panel: no tray yet.
    create(QRect(0, 0, 1280, 770));
    // The window must have registered for tray changes even with no tray at the start.
    ASSERT_TRUE(desktop->availabilityChanged) << "the window does not watch for a tray";
    EXPECT_FALSE(window->HasTray());
    window->OnCommand(ID_EXIT);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, bound));
    EXPECT_TRUE(window->isVisible());
    // ShowFromTray also restores a minimised window.
    window->ShowFromTray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, bound));

    // The host runs, but the icon is not up yet: hiding now would leave nothing to click.
    desktop->trayAvailable = true;
    // trayAvailable alone does not give the window a tray: it learns of one only through the
    // callback.
    EXPECT_FALSE(window->HasTray());
    window->OnCommand(ID_EXIT);
    EXPECT_TRUE(window->isVisible()) << "hidden with no icon to bring it back";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, bound));
    window->ShowFromTray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, bound));

    // The tray says it came: the icon goes up with its menu and look, and from then on Exit
    // and closing hide the window to it.
    desktop->availabilityChanged();
    ASSERT_NE(desktop->menu, nullptr);
    EXPECT_EQ(desktop->toolTip, QStringLiteral("Lumivista\nIdle"));
    EXPECT_TRUE(window->HasTray());
    window->OnCommand(ID_EXIT);
    EXPECT_FALSE(window->isVisible());
    // The click on the icon shows the window again.
    desktop->activated();
    EXPECT_TRUE(window->isVisible());
    window->close();
    EXPECT_FALSE(window->isVisible());

    // The tray goes away while the window is hidden to it: the window comes back, minimised.
    desktop->trayAvailable = false;
    // Announced as gone while the window is hidden to it.
    desktop->availabilityChanged();
    EXPECT_FALSE(window->HasTray());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->isVisible() && window->isMinimized(); }, bound));
}

TEST_F(CMainWndTest, TheFirstHideToTheTraySaysOnceThatPublishingGoesOnAndHowToQuit) {
    // Counts only the hint that publishing goes on, since failures notify under another title.
    const auto hints = [&] {
        return std::count_if(desktop->notifications.begin(), desktop->notifications.end(),
                             [](const DesktopLog::Notification& notification) {
                                 return notification.title ==
                                        QStringLiteral("Lumivista keeps publishing");
                             });
    };
    // Without a tray, Exit only minimises: nothing to say.
    create(QRect(0, 0, 1280, 770));
    window->OnCommand(ID_EXIT);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, bound));
    // No tray, so Exit gave no hint.
    EXPECT_EQ(hints(), 0);
    window.reset();

    // The same log, now with a tray, for a second window.
    desktop->trayAvailable = true;
    create(QRect(0, 0, 1280, 770));
    window->OnCommand(ID_EXIT);
    ASSERT_FALSE(window->isVisible());
    ASSERT_EQ(hints(), 1);
    const DesktopLog::Notification& hint = desktop->notifications.back();
    // The hint names the Quit item in quotes and offers no action.
    EXPECT_TRUE(hint.text.contains(QStringLiteral("\"Quit\""))) << hint.text.toStdString();
    EXPECT_TRUE(hint.actionLabel.isEmpty());
    // Stored as shown in the file.
    EXPECT_TRUE(SettingsStore(hive).getTrayHintShown());
    // Shown and closed to the tray again, and after a restart: said once is enough.
    desktop->activated();
    window->close();
    ASSERT_FALSE(window->isVisible());
    window.reset();
    // Reloaded after the window went, so the next start reads the stored hint.
    settings->reload();
    create(QRect(0, 0, 1280, 770));
    window->OnCommand(ID_EXIT);
    ASSERT_FALSE(window->isVisible());
    EXPECT_EQ(hints(), 1);
}

TEST_F(CMainWndTest, TheHintThatNothingCouldShowIsGivenAtTheNextHiding) {
    desktop->trayAvailable = true;
    desktop->notifierWorks = false;
    // The notifier fails from the start.
    create(QRect(0, 0, 1280, 770));
    // The tray's message is the fallback; where the tray shows none either, nothing is kept.
    desktop->trayMessagesWork = false;
    window->OnCommand(ID_EXIT);
    ASSERT_FALSE(window->isVisible());
    // Neither route showed the hint, so it is not stored as given.
    EXPECT_FALSE(SettingsStore(hive).getTrayHintShown());
    // The icon click shows the window, and the tray's messages work for the next hiding.
    desktop->activated();
    desktop->trayMessagesWork = true;
    window->OnCommand(ID_EXIT);
    // The second hiding gives the hint as a tray message, and only now is it stored.
    ASSERT_EQ(desktop->trayMessages.size(), 1u);
    EXPECT_TRUE(desktop->trayMessages[0].startsWith(QStringLiteral("Lumivista keeps publishing|")));
    EXPECT_TRUE(SettingsStore(hive).getTrayHintShown());
}

TEST_F(CMainWndTest, AFailureSeenInTheWindowIsToldOnceTheWindowIsLeft) {
    desktop->trayAvailable = true;
    LoopbackHttpServer::Behaviour failing;
    failing.status = 500;
    server.setBehaviour(failing);
    create(QRect(0, 0, 1280, 770));
    // The window is active from create(), the case in which no notification is wanted.
    ASSERT_TRUE(window->isActive());

    const QString first = photo(QStringLiteral("first.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{first}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    // The single picture fails with 500 and goes to Retrying.
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->controller().State().reason == PublishingState::Reason::Retrying; },
        bound));
    // In front, the window itself shows it.
    EXPECT_TRUE(desktop->notifications.empty());

    // The user leaves with Exit while it still fails: now it is told, once.
    const auto failing_notices = [&] {
        // Counts failure notifications only, apart from the hint the first hiding adds.
        return std::count_if(desktop->notifications.begin(), desktop->notifications.end(),
                             [](const DesktopLog::Notification& notification) {
                                 return notification.title ==
                                        QStringLiteral("Photos could not be published");
                             });
    };
    window->OnCommand(ID_EXIT);
    ASSERT_FALSE(window->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return failing_notices() == 1; }, bound))
        << "the failure was never told";
    // The first hiding also says how to quit.
    EXPECT_EQ(desktop->notifications.size(), 2u);
    // Tried again and failing again, and the window shown and left again: the same burst.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.untilNext().has_value(); }, bound));
    const std::size_t requests = server.requests().size();
    clock.advance(*clock.untilNext());
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() > requests; }, bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->controller().State().reason == PublishingState::Reason::Retrying; },
        bound));
    // Shown again from the tray and made active, then left by Exit while the same burst goes on.
    desktop->activated();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), bound));
    window->OnCommand(ID_EXIT);
    ASSERT_FALSE(window->isVisible());
    // With events delivered, there must still be one failure notice and one hint.
    QCoreApplication::processEvents();
    EXPECT_EQ(failing_notices(), 1);
    EXPECT_EQ(desktop->notifications.size(), 2u) << "the way to quit is said only once";
}

TEST_F(CMainWndTest, WithoutANotificationServiceTheTrayTellsOfTheRejectedAccount) {
    desktop->trayAvailable = true;
    desktop->notifierWorks = false;
    // Told before: the tray's first message is the account's.
    ASSERT_TRUE(settings->setTrayHintShown());
    LoopbackHttpServer::Behaviour rejecting;
    // A reply with statusCode=2 and an error text, which these tests treat as the service refusing
    // the account.
    rejecting.body = "statusCode=2\r\nerrorText=Please sign in again.\r\n";
    server.setBehaviour(rejecting);
    // The welcome page that asks to sign in again is left.
    ModalRunOverride runs([](QDialog&) { return int(QDialog::Rejected); });
    create(QRect(0, 0, 1280, 770));
    window->OnCommand(ID_EXIT);
    // With a tray, Exit hides the window, so the refusal comes while it is not in front.
    ASSERT_FALSE(window->isActive());

    const QString first = photo(QStringLiteral("first.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{first}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    // The upload meets the refusal; the welcome page it raises is rejected by the override.
    connections.deliver(0x10);
    QTRY_VERIFY_WITH_TIMEOUT(!desktop->trayMessages.empty(), bound);
    // The notifier fails, so the refusal goes to the tray as a message titled for signing in
    // again.
    EXPECT_TRUE(desktop->trayMessages.front().startsWith(QStringLiteral("Sign in again|")))
        << desktop->trayMessages.front().toStdString();
    EXPECT_EQ(desktop->look, TrayLook::Attention);
    EXPECT_TRUE(desktop->notifications.empty());
}

// The "Sign in again" notification is given once the user can see it: not while the window is
// in front (it is told when the window is left, as a failure is), and not taken for given when
// nothing could show it.
class CMainWndSignInNoticeTest : public CMainWndTest {
protected:
    void SetUp() override {
        CMainWndTest::SetUp();
        // Every test here has a tray, so the notices may fall back to tray messages.
        desktop->trayAvailable = true;
        // Told before: the hiding says nothing else.
        ASSERT_TRUE(settings->setTrayHintShown());
        // Each upload gets the refusal reply.
        LoopbackHttpServer::Behaviour rejecting;
        rejecting.body = "statusCode=2\r\nerrorText=Please sign in again.\r\n";
        server.setBehaviour(rejecting);
    }

    // A picture goes out and the service refuses the account; the welcome page is left.
    void refuseTheAccount() {
        // Picked, sent on a delivered connection, then waited for until the state says SignIn.
        const QString first = photo(QStringLiteral("first.jpg"));
        {
            FilePickerOverride picker(
                [&](QWidget*, const FilePickerRequest&) { return QStringList{first}; });
            window->OnCommand(ID_ADD_PHOTO);
        }
        connections.deliver(0x10);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window->controller().State().reason == PublishingState::Reason::SignIn; },
            bound));
        // Runs what the state change posted, so the counts read afterwards see any notice it
        // caused.
        QCoreApplication::processEvents();
    }

    // Notifications and tray messages alike.
    long told() const {
        // A notice counts whether it came as a notification or as a tray message starting with the
        // title and a bar.
        const QString title = QStringLiteral("Sign in again");
        return std::count_if(desktop->notifications.begin(), desktop->notifications.end(),
                             [&](const DesktopLog::Notification& notification) {
                                 return notification.title == title;
                             }) +
               std::count_if(desktop->trayMessages.begin(), desktop->trayMessages.end(),
                             [&](const QString& message) {
                                 return message.startsWith(title + QLatin1Char('|'));
                             });
    }

    // Makes the widget the active window, as a click on it does.
    static void activate(QWidget& widget) {
        // show() and activateWindow(), then a wait, since activation arrives through the window
        // system.
        widget.show();
        widget.activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return widget.isActiveWindow(); }, bound));
    }

    // A member, so the welcome pages every refusal raises are rejected for the whole test,
    // including inside create().
    ModalRunOverride runs{[](QDialog&) { return int(QDialog::Rejected); }};
    // The window the user goes to when leaving the main window.
    QWidget other;
};

TEST_F(CMainWndSignInNoticeTest, ARefusalSeenInTheWindowIsToldOnceTheWindowIsLeft) {
    create(QRect(0, 0, 1280, 770));
    ASSERT_TRUE(window->isActive());
    refuseTheAccount();
    EXPECT_EQ(told(), 0) << "in front, the window itself shows it";

    // Exit hides the window to the tray, which is leaving it: the refusal must now be told, once.
    window->OnCommand(ID_EXIT);
    ASSERT_FALSE(window->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return told() == 1; }, bound))
        << "the refused account was never told";
    // Shown and left again while the account is still refused: told once is enough.
    desktop->activated();
    // Shown from the tray, then the focus moved away, back and away again while the account stays
    // refused.
    activate(other);
    activate(*window);
    activate(other);
    QCoreApplication::processEvents();
    EXPECT_EQ(told(), 1);
}

TEST_F(CMainWndSignInNoticeTest, ARefusalNothingCouldShowIsToldAtTheNextChance) {
    // Both routes fail, so no notice can appear.
    desktop->notifierWorks = false;
    desktop->trayMessagesWork = false;
    create(QRect(0, 0, 1280, 770));
    // The window is left before the refusal comes.
    activate(other);
    ASSERT_FALSE(window->isActive());
    refuseTheAccount();
    // Nothing showed, so nothing counts as told.
    EXPECT_EQ(told(), 0);

    // The notification service has come: the window left again tells it, once.
    desktop->notifierWorks = true;
    // Coming back and leaving again is the next chance to tell it.
    activate(*window);
    activate(other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return told() == 1; }, bound))
        << "taken for told although nothing showed it";
    // A further round trip after it was told adds nothing.
    activate(*window);
    activate(other);
    QCoreApplication::processEvents();
    EXPECT_EQ(told(), 1);
}

// With the account refused and the welcome page left, the user signs in again from the menus,
// without a restart, and what waited goes with the new account.
TEST_F(CMainWndTest, SignInFromTheMenusWhileTheAccountIsRefusedAndPublishingGoesOn) {
    desktop->trayAvailable = true;
    LoopbackHttpServer::Behaviour rejecting;
    rejecting.body = "statusCode=2\r\nerrorText=Please sign in again.\r\n";
    server.setBehaviour(rejecting);
    int welcomePages = 0;
    bool signInDialog = false;
    // Welcome pages are counted and rejected; any other dialog is taken as the sign-in one, stores
    // a new registration and reports Ok.
    ModalRunOverride runs([&](QDialog& dialog) {
        if (qobject_cast<CWelcomeDlg*>(&dialog) != nullptr) {
            ++welcomePages;
            return int(QDialog::Rejected);
        }
        signInDialog = qobject_cast<CRegisterDlg*>(&dialog) != nullptr;
        StoreRegistration(*settings, u"", u"ann", u"secret", u"T-3");
        return int(SoftKeyDialog::resultOk);
    });
    create(QRect(0, 0, 1280, 770));
    auto* options = window->softKeys()->findChild<QMenu*>();
    ASSERT_NE(options, nullptr);
    // Texts of a menu's actions, to look for the sign-in item.
    const auto texts = [](const QMenu& menu) {
        QStringList names;
        for (const QAction* action : menu.actions())
            names << action->text();
        return names;
    };
    // U+2026 is the ellipsis, part of the item's text.
    const QString signIn = QStringLiteral("Sign in\u2026");
    EXPECT_FALSE(texts(*options).contains(signIn)) << "signed in, there is nothing to offer";

    const QString first = photo(QStringLiteral("first.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{first}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    connections.deliver(0x10);
    // The refusal brings one welcome page; once it is left, the sign-in item appears in the
    // Options menu and in the tray menu.
    QTRY_COMPARE_WITH_TIMEOUT(welcomePages, 1, bound);
    QTRY_VERIFY_WITH_TIMEOUT(texts(*options).contains(signIn), bound);
    EXPECT_TRUE(texts(*desktop->menu).contains(signIn));

    // The service accepts from here on.
    server.setBehaviour({});
    QAction* menuItem = nullptr;
    for (QAction* action : options->actions()) {
        if (action->text() == signIn)
            menuItem = action;
    }
    ASSERT_NE(menuItem, nullptr);
    // Running the item opens the sign-in dialog, which the runner answers with a new registration.
    menuItem->trigger();
    EXPECT_TRUE(signInDialog);
    EXPECT_EQ(stored(u"tid"), u"T-3");
    // The picture that waited goes with the next connection, and the item leaves both menus.
    connections.deliver(0x10);
    QTRY_VERIFY_WITH_TIMEOUT(listed().empty(), bound);
    EXPECT_FALSE(texts(*options).contains(signIn));
    EXPECT_FALSE(texts(*desktop->menu).contains(signIn));
}

struct PickerCase {
    const char* name;
    unsigned command;
    const char* folder; // under the home folder; null: none made
    QString title;
    QString startsIn; // under the home folder
    QStringList filters;
    // Whether the picker shows thumbnails, expected only for photos.
    bool thumbnails;
};

// Names a failing case by its label.
void PrintTo(const PickerCase& pickerCase, std::ostream* out) {
    *out << pickerCase.name;
}

class CMainWndPickerTest : public CMainWndTest, public testing::WithParamInterface<PickerCase> {};

TEST_P(CMainWndPickerTest, PicksStartInTheirFolderAndEnqueueEveryFileInOrder) {
    const PickerCase& pickerCase = GetParam();
    // A null folder is left uncreated, and the picker must then start in the home folder itself,
    // where startsIn is empty.
    if (pickerCase.folder != nullptr) {
        ASSERT_TRUE(QDir().mkpath(home(QString::fromLatin1(pickerCase.folder))));
    }
    create();
    // Three photos in neither name nor folder order; the list must keep the order they were picked
    // in.
    const QStringList picked{photo(QStringLiteral("z.jpg")), photo(QStringLiteral("a/b.JPG")),
                             photo(QStringLiteral("m.jpg"))};
    std::vector<FilePickerRequest> requests;
    FilePickerOverride picker([&](QWidget* parent, const FilePickerRequest& request) {
        // The picker is given the main window as its parent.
        EXPECT_EQ(parent, window.get());
        requests.push_back(request);
        return picked;
    });

    window->OnCommand(pickerCase.command);

    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, pickerCase.title);
    // Compared as QDir values rather than as strings.
    EXPECT_EQ(QDir(requests[0].folder), QDir(home(pickerCase.startsIn)));
    EXPECT_EQ(requests[0].nameFilters, pickerCase.filters);
    EXPECT_EQ(requests[0].thumbnails, pickerCase.thumbnails);
    EXPECT_EQ(listed(), (std::vector{QStringLiteral("z.jpg"), QStringLiteral("b.JPG"),
                                     QStringLiteral("m.jpg")}));
    // The three picks ask for a single connection.
    EXPECT_EQ(connections.requests.size(), 1u);

    // Picked again, and cancelled: nothing changes.
    window->OnCommand(pickerCase.command);
    {
        // The override returning nothing stands for a cancelled picker; like the repeated pick
        // before it, it must change nothing.
        FilePickerOverride cancelled(
            [](QWidget*, const FilePickerRequest&) { return QStringList(); });
        window->OnCommand(pickerCase.command);
    }
    EXPECT_EQ(listed().size(), 3u);
}

const PickerCase pickerCases[] = {
    {"PhotosInPictures",
     ID_ADD_PHOTO,
     "Pictures",
     QStringLiteral("Select Photo"),
     QStringLiteral("Pictures"),
     {QStringLiteral("Pictures (*.jpg)")},
     true},
    {"PhotosWithoutAPicturesFolder",
     ID_ADD_PHOTO,
     nullptr,
     QStringLiteral("Select Photo"),
     {},
     {QStringLiteral("Pictures (*.jpg)")},
     true},
    {"VideosInVideos",
     ID_ADD_VIDEO,
     "Videos",
     QStringLiteral("Select Video"),
     QStringLiteral("Videos"),
     {QStringLiteral("(*.3gp)"), QStringLiteral("(*.mp4)"), QStringLiteral("(*.avi)")},
     false},
    {"VideosWithoutAVideosFolder",
     ID_ADD_VIDEO,
     nullptr,
     QStringLiteral("Select Video"),
     {},
     {QStringLiteral("(*.3gp)"), QStringLiteral("(*.mp4)"), QStringLiteral("(*.avi)")},
     false},
};

// Each instance is named after its case label, which must stay unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(Pickers, CMainWndPickerTest, testing::ValuesIn(pickerCases),
                         [](const testing::TestParamInfo<PickerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CMainWndTest, ThePhotoPickerOffersPhotosInAnyLetterCase) {
    const QString folder = home(QStringLiteral("Pictures"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // All five hold JPEG data; only names ending in .jpg in any letter case may show: a.JPG, b.jpg
    // and c.Jpg, not d.png or e.jpg.txt.
    for (const char* name : {"a.JPG", "b.jpg", "c.Jpg", "d.png", "e.jpg.txt"})
        ASSERT_TRUE(WritePicture(folder + QLatin1Char('/') + QString::fromLatin1(name), QSize(8, 8),
                                 Qt::red, "JPEG"));
    FilePickerRequest request;
    request.folder = folder;
    request.nameFilters = {QStringLiteral("Pictures (*.jpg)")};
    request.thumbnails = true;
    // The real dialog, made but never shown; its list view is found by object name.
    const std::unique_ptr<QFileDialog> dialog(MakeFilePicker(nullptr, request));
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->viewMode(), QListView::IconMode);

    const auto shown = [&] {
        std::set<QString> names;
        // Rows under the view's root index, which is the folder the dialog opened in.
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            names.insert(view->model()->index(row, 0, root).data().toString());
        return names;
    };
    const std::set<QString> photos{QStringLiteral("a.JPG"), QStringLiteral("b.jpg"),
                                   QStringLiteral("c.Jpg")};
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == photos; }, bound))
        << shown().size() << " shown";

    // Each photo shows as its own picture.
    const auto thumbnailColour = [&] {
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QModelIndex index = view->model()->index(row, 0, root);
            if (index.data().toString() != QStringLiteral("a.JPG"))
                continue;
            // a.JPG's icon drawn at 64 by 64; its centre pixel has the picture's colour when the
            // thumbnail is the file itself.
            const QImage icon =
                index.data(Qt::DecorationRole).value<QIcon>().pixmap(QSize(64, 64)).toImage();
            return icon.isNull() ? QColor() : icon.pixelColor(icon.rect().center());
        }
        return QColor();
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QColor colour = thumbnailColour();
            // Loose bounds, since JPEG compression shifts the red that was written.
            return colour.red() > 200 && colour.green() < 60 && colour.blue() < 60;
        },
        bound))
        << thumbnailColour().name().toStdString();
}

TEST_F(CMainWndTest, DontSendTakesTheFocusedPictureOffTheQueue) {
    create();
    const QStringList picked{photo(QStringLiteral("1.jpg")), photo(QStringLiteral("2.jpg")),
                             photo(QStringLiteral("3.jpg"))};
    {
        FilePickerOverride picker([&](QWidget*, const FilePickerRequest&) { return picked; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    QListView* list = window->list().Control();
    // Row 1, which is 2.jpg, made current.
    list->setCurrentIndex(list->model()->index(1, 0));

    window->OnCommand(ID_DONT_SEND);

    EXPECT_EQ(listed(), (std::vector{QStringLiteral("1.jpg"), QStringLiteral("3.jpg")}));
    // Queued again by hand, it is a new picture.
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{picked[1]}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    // Three entries again: the removed file came back.
    EXPECT_EQ(listed().size(), 3u);

    // With nothing focused, nothing happens.
    list->setCurrentIndex(QModelIndex());
    // The list is emptied too, so Don't send with no current index must act on nothing.
    window->list().RemoveAll();
    window->OnCommand(ID_DONT_SEND);
    EXPECT_TRUE(listed().empty());
}

// A picture that arrives leaves the user's selection alone, so that "Don't send these photos"
// (F2's item, or Delete) takes off the picture the user chose, and only one the user chose.
TEST_F(CMainWndTest, DontSendActsOnTheUsersSelectionOnlyAndDeleteRunsIt) {
    create();
    EXPECT_FALSE(window->softKeys()->isCommandEnabled(ID_DONT_SEND)) << "the list is empty";
    const QStringList picked{photo(QStringLiteral("1.jpg")), photo(QStringLiteral("2.jpg"))};
    {
        FilePickerOverride picker([&](QWidget*, const FilePickerRequest&) { return picked; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    // Picks leave no current row, so the command is disabled and, run anyway, removes nothing.
    EXPECT_FALSE(window->softKeys()->isCommandEnabled(ID_DONT_SEND)) << "nothing is selected";
    window->OnCommand(ID_DONT_SEND);
    EXPECT_EQ(listed().size(), 2u);

    QListView* list = window->list().Control();
    // Row 0, 1.jpg, chosen by the user, enables the command.
    list->setCurrentIndex(list->model()->index(0, 0));
    EXPECT_TRUE(window->softKeys()->isCommandEnabled(ID_DONT_SEND));
    {
        // A picture arriving now must leave row 0 the current one.
        FilePickerOverride picker([&](QWidget*, const FilePickerRequest&) {
            return QStringList{photo(QStringLiteral("3.jpg"))};
        });
        window->OnCommand(ID_ADD_PHOTO);
    }
    // Delete on the list runs Don't send: 1.jpg, the chosen one, goes, and 3.jpg stays.
    QTest::keyClick(list, Qt::Key_Delete);
    EXPECT_EQ(listed(), (std::vector{QStringLiteral("2.jpg"), QStringLiteral("3.jpg")}));
}

TEST_F(CMainWndTest, CtrlQQuitsEvenWithATrayAndEveryControlHasAName) {
    desktop->trayAvailable = true;
    create(QRect(0, 0, 1280, 770));
    // Every visible control that can take focus must give assistive tools a non-empty name.
    for (QWidget* control : window->findChildren<QWidget*>()) {
        if (!control->isVisible() || control->focusPolicy() == Qt::NoFocus)
            continue;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty())
            << control->metaObject()->className() << " " << control->objectName().toStdString();
    }
    // Closing hides to the tray and the program goes on; Ctrl+Q ends the event loop.
    EXPECT_FALSE(window->close());
    // close() refused and hid the window to the tray.
    EXPECT_FALSE(window->isVisible());
    window->ShowFromTray();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), bound));
    // Ctrl+Q is sent from inside the running loop; the guard exits with 2 should the key leave the
    // loop running.
    QTimer::singleShot(0, window.get(),
                       [this] { QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(2); });
    guard.start(bound);
    EXPECT_EQ(QApplication::exec(), 0) << "Ctrl+Q did not end the program";
    EXPECT_FALSE(window->isVisible());
}

TEST_F(CMainWndTest, APublishedPictureStaysMarkedAtTheEndAndCannotBeTakenOff) {
    create();
    const QString first = photo(QStringLiteral("first.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{first}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    QListView* list = window->list().Control();
    // A picture waiting for a connection shows its name and state on two lines, and the progress
    // label counts it.
    EXPECT_EQ(list->model()->index(0, 0).data().toString(),
              QStringLiteral("first.jpg\nWaiting for the connection"));
    EXPECT_EQ(label("progressLabel")->text(),
              QStringLiteral("Publishing Progress: 1 photo waiting: Waiting for the connection"));
    // Once the connection comes it goes out and stays in the list as published.
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed().empty(); }, bound));

    ASSERT_EQ(list->model()->rowCount(), 1);
    const CStatusList::Key published = window->list().Keys()[0];
    EXPECT_TRUE(window->list().IsPublished(published));
    EXPECT_TRUE(
        window->list().StateLineOfKey(published).startsWith(QStringLiteral("Published at ")))
        << window->list().StateLineOfKey(published).toStdString();
    list->setCurrentIndex(list->model()->index(0, 0));
    // A published row leaves Don't send disabled, and running the command anyway keeps the row.
    EXPECT_FALSE(window->softKeys()->isCommandEnabled(ID_DONT_SEND));
    window->OnCommand(ID_DONT_SEND);
    EXPECT_EQ(list->model()->rowCount(), 1) << "not part of the queue";

    // A new picture waits before it, and can be taken off.
    const QString second = photo(QStringLiteral("second.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{second}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    ASSERT_EQ(list->model()->rowCount(), 2);
    // The new picture takes row 0, pushing the published one to row 1.
    EXPECT_EQ(window->list().Keys()[1], published);
    list->setCurrentIndex(list->model()->index(0, 0));
    EXPECT_TRUE(window->softKeys()->isCommandEnabled(ID_DONT_SEND));
    window->OnCommand(ID_DONT_SEND);
    EXPECT_TRUE(listed().empty());
    // Removing the waiting one leaves only the published key.
    EXPECT_EQ(window->list().Keys(), std::vector{published});
}

TEST_F(CMainWndTest, AnErrorFromTheBackgroundIsShownOnceAtTheNextActivation) {
    create();
    // Another widget is made active, putting the main window in the background.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, bound));
    ASSERT_FALSE(window->isActive());

    // An upload ends with an error text while the window is in the background.
    LoopbackHttpServer::Behaviour refusing;
    // A reply with status code 5 and an error text, which the controller keeps as lastError.
    refusing.body = "statusCode=5\r\nerrorText=Your storage is full\r\n";
    server.setBehaviour(refusing);
    const QString picked = photo(QStringLiteral("full.jpg"));
    {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{picked}; });
        window->OnCommand(ID_ADD_PHOTO);
    }
    connections.deliver(0x10);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->controller().State().lastError == u"Your storage is full"; }, bound));
    // Posted events delivered: still no message while the window is in the background.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(messages.shown.empty());

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), bound));
    EXPECT_TRUE(window->isActive());
    // Activation brings the error up once as a message box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.shown.empty(); }, bound));
    EXPECT_EQ(messages.shown, std::vector{QStringLiteral("Your storage is full")});

    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, bound));
    EXPECT_FALSE(window->isActive());
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), bound));
    // A second activation, with posted events delivered, shows nothing more.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(messages.shown.size(), 1u);
}

TEST_F(CMainWndTest, DestroyingTheWindowDuringAnUploadWaitsForItsWorker) {
    LoopbackHttpServer::Behaviour held;
    // The server holds its answer, so the upload is still running when the window goes.
    held.holdAnswer = true;
    server.setBehaviour(held);
    create();
    {
        FilePickerOverride picker([&](QWidget*, const FilePickerRequest&) {
            return QStringList{photo(QStringLiteral("IMG_0001.jpg"))};
        });
        window->OnCommand(ID_ADD_PHOTO);
    }
    connections.deliver(0x10);
    QCoreApplication::sendPostedEvents();
    // The request must have reached the server before the window is destroyed.
    ASSERT_TRUE(server.waitForRequests(1, 20s));

    // The window goes with the upload open; the answer released after it must reach nothing that
    // shows a message.
    window.reset();
    server.releaseAnswers();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.shown.empty());
}

// The program ends when its main window closes: an open question (or a message box shown
// meanwhile) must not keep it running.
TEST_F(CMainWndTest, ClosingTheWindowEndsTheProgramWhileAQuestionIsOpen) {
    // Ask mode, so the window can put a question up.
    ASSERT_TRUE(settings->setOperatingMode(AskMe));
    create();
    // Asking opens the ask window, which is waited for until exposed.
    window->askToPublish(photo(QStringLiteral("asked.jpg")).toStdU16String());
    CAskToPublishWindow& ask = window->askToPublishWindow();
    ASSERT_NE(ask.Window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ask.Window(), bound));

    // Closed from inside the loop; exec returning 0 shows the open ask window did not keep the
    // loop alive, where the guard would end it with 2.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(2); });
    guard.start(bound);
    const int loopResult = QApplication::exec();

    EXPECT_EQ(loopResult, 0) << "the program went on running with the question open";
    EXPECT_FALSE(window->isVisible());
    // Closing the main window also closed the ask window.
    EXPECT_EQ(ask.Window(), nullptr);
    // The question was not answered; it is still there for a later start of the window.
    EXPECT_EQ(ask.Questions().size(), 1u);
}

// Against the reference service: the privacy chosen applies to the next upload.
TEST_F(CMainWndTest, APrivacyChangeAppliesToTheNextUpload) {
    // The reference service replaces the loopback server for this test; its address goes into the
    // environment before create().
    TestService service;
    environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(service.address()));
    // An account is created at the service and its issued terminal id stored, so uploads are
    // accepted.
    const Credentials::Issued issued =
        service.credentials().create("ann", "secret", "ann@example.org");
    ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
    ASSERT_TRUE(StoreRegistration(*settings, u"", u"ann", u"secret",
                                  QString::fromStdString(issued.terminalId).toStdU16String()));
    create();
    // Picks one photo, delivers a connection and waits for the waiting list to empty, true when it
    // did.
    const auto publish = [&](const QString& name) {
        FilePickerOverride picker(
            [&](QWidget*, const FilePickerRequest&) { return QStringList{photo(name)}; });
        window->OnCommand(ID_ADD_PHOTO);
        connections.deliver(0x10);
        return QTest::qWaitFor([&] { return listed().empty(); }, bound);
    };

    ASSERT_TRUE(publish(QStringLiteral("first.jpg")));
    choosePrivacy(Public);
    ASSERT_EQ(stored(u"public"), u"public");
    ASSERT_TRUE(publish(QStringLiteral("second.jpg")));

    // The gallery is read with its private photos too; only the second is public.
    const std::vector<GalleryPhoto> photos = service.gallery().photosOf("ann", true).value();
    ASSERT_EQ(photos.size(), 2u);
    for (const GalleryPhoto& each : photos)
        EXPECT_EQ(each.isPublic, each.fileName == "second.jpg") << each.fileName;
}

} // namespace
