#include "AccountRegistration.h"
#include "CAskToPublishWindow.h"
#include "CMainApp.h"
#include "CMainWnd.h"
#include "FilePicker.h"
#include "Menus.h"
#include "MessageBoxes.h"
#include "QueueStore.h"
#include "RunningProgram.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"
#include "TestPictures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

// Generous: a loaded two-core machine may take its time starting a program.
constexpr int bound = 60000;

// The whole system on this machine: the reference service on a free loopback port with an
// account, and the program's settings holding that account, in a home of the test's own.
class EndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(service.address()));
        const Credentials::Issued issued =
            service.credentials().create("ann", "secret", "ann@example.org");
        ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
        SettingsStore settings(hive);
        ASSERT_TRUE(StoreRegistration(settings, u"", u"ann", u"secret",
                                      QString::fromStdString(issued.terminalId).toStdU16String()));
    }

    void storeMode(OperatingMode mode) const {
        SettingsStore settings(hive);
        ASSERT_TRUE(settings.setOperatingMode(mode));
    }

    // A photo of its own, written into a folder under the home folder as a camera would.
    QString writePhoto(const QString& relative, QColor colour) const {
        const QString file = environment.path(QStringLiteral("home/") + relative);
        QDir().mkpath(QFileInfo(file).path());
        EXPECT_TRUE(WritePicture(file, QSize(320, 240), colour, "JPEG"));
        return file;
    }

    // The owner's photos in the gallery, by file name.
    std::vector<std::string> gallery(bool includePrivate) {
        std::vector<std::string> names;
        const auto photos = service.gallery().photosOf("ann", includePrivate);
        EXPECT_TRUE(photos);
        for (const GalleryPhoto& photo : photos.value_or(std::vector<GalleryPhoto>{}))
            names.push_back(photo.fileName);
        std::sort(names.begin(), names.end());
        return names;
    }

    bool waitForGallery(const std::vector<std::string>& names) {
        return QTest::qWaitFor([&] { return gallery(true) == names; }, bound);
    }

    TemporaryEnvironment environment;
    std::filesystem::path hive =
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString();
    TestService service;
};

TEST_F(EndToEndTest, TheProgramPublishesANewPhotoInSilentModePrivately) {
    QProcess program;
    program.setProcessEnvironment(TemporaryEnvironment::forProgram());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(LUMIVISTA_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return program.state() != QProcess::Running || watchesFolders(program.processId()); },
        bound));
    ASSERT_EQ(program.state(), QProcess::Running);

    writePhoto(QStringLiteral("Pictures/IMG_0001.jpg"), Qt::darkGreen);

    EXPECT_TRUE(waitForGallery({"IMG_0001.jpg"}));
    EXPECT_TRUE(gallery(false).empty()) << "published private, the default";
    EXPECT_EQ(service.photoFiles().size(), 1u);

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(bound));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// What a file holds, byte for byte.
std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pictures found while the service could not be reached outlive a SIGKILL: the next start
// publishes each of them once, as it was written.
TEST_F(EndToEndTest, PicturesQueuedWhenTheProgramIsKilledArePublishedAtTheNextStart) {
    const auto queued = [] {
        std::vector<queue::QueuedPicture> pictures;
        const auto store = queue::QueueStore::open(queue::QueueStore::defaultPath());
        if (store != nullptr)
            store->readAll(pictures);
        return pictures.size();
    };
    // Nothing listens there.
    environment.set("LUMIVISTA_SERVICE", QByteArrayLiteral("127.0.0.1:9"));
    QProcess first;
    ASSERT_TRUE(startWatchingProgram(first, bound));
    const std::vector<QString> photos = {writePhoto(QStringLiteral("Pictures/a.jpg"), Qt::red),
                                         writePhoto(QStringLiteral("Pictures/b.jpg"), Qt::green),
                                         writePhoto(QStringLiteral("Pictures/c.jpg"), Qt::blue)};
    ASSERT_TRUE(QTest::qWaitFor([&] { return queued() == photos.size(); }, bound));
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(bound));

    environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(service.address()));
    QProcess second;
    ASSERT_TRUE(startWatchingProgram(second, bound));
    EXPECT_TRUE(waitForGallery({"a.jpg", "b.jpg", "c.jpg"}));
    std::vector<std::string> stored;
    for (const std::filesystem::path& file : service.photoFiles())
        stored.push_back(contentOf(file));
    std::vector<std::string> written;
    for (const QString& photo : photos)
        written.push_back(contentOf(QFile::encodeName(photo).toStdString()));
    std::sort(stored.begin(), stored.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(stored, written);
    // The service stores the last picture before it answers: the program takes it off the
    // queue once the answer has come.
    EXPECT_TRUE(QTest::qWaitFor([&] { return queued() == 0; }, bound))
        << "published pictures leave the queue";
    ::kill(pid_t(second.processId()), SIGTERM);
    ASSERT_TRUE(second.waitForFinished(bound));
    EXPECT_EQ(queued(), 0u);
}

// Counts the opens of one file in a folder by any process; the folder is watched before the
// file exists, so no open can be missed. The closes are watched too, though not counted: the
// kernel merges an event with an identical one still unread, and two opens in a row would
// count as one.
class OpenCounter final {
public:
    OpenCounter(const QString& folder, const QString& name) : name(QFile::encodeName(name)) {
        descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor >= 0)
            ::inotify_add_watch(descriptor, QFile::encodeName(folder).constData(),
                                IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    }
    ~OpenCounter() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Opens of the file since it was last closed after writing.
    int opensAfterWriting() {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                offset += ssize_t(sizeof(struct inotify_event) + event->len);
                if (event->len == 0 || name != event->name)
                    continue;
                if ((event->mask & IN_CLOSE_WRITE) != 0)
                    opens = 0;
                else if ((event->mask & IN_OPEN) != 0)
                    ++opens;
            }
        }
        return opens;
    }

private:
    QByteArray name;
    int descriptor = -1;
    int opens = 0;
};

TEST_F(EndToEndTest, ATerminationSignalEndsTheProgramWhileAPhotoIsAskedAbout) {
    storeMode(AskMe);
    QProcess program;
    program.setProcessEnvironment(TemporaryEnvironment::forProgram());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(LUMIVISTA_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return program.state() != QProcess::Running || watchesFolders(program.processId()); },
        bound));
    ASSERT_EQ(program.state(), QProcess::Running);

    // A folder made now is one the program sees come, with whatever is written into it.
    const QString pictures = environment.path(QStringLiteral("home/Pictures"));
    ASSERT_TRUE(QDir().mkpath(pictures));
    OpenCounter opens(pictures, QStringLiteral("asked.jpg"));
    writePhoto(QStringLiteral("Pictures/asked.jpg"), Qt::darkCyan);
    // The watcher opens the photo once to see that its writer is done, then the question
    // opens it to draw its thumbnail: the window is up.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return program.state() != QProcess::Running || opens.opensAfterWriting() >= 2; },
        bound));
    ASSERT_EQ(program.state(), QProcess::Running);

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(bound)) << "the program went on running";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // The settings are intact: the account and the mode are still there.
    SettingsStore settings(hive);
    EXPECT_TRUE(settings.readable());
    EXPECT_EQ(settings.getValue(u"account"), u"ann");
    EXPECT_EQ(settings.getOperatingMode(), AskMe);
    EXPECT_TRUE(gallery(true).empty());
}

// The program in this process, so that the test can answer its windows as the user would.
class EndToEndAppTest : public EndToEndTest {
protected:
    CMainWnd* start() {
        app = std::make_unique<CMainApp>(QStringList{}, hive);
        if (!app->InitInstance())
            return nullptr;
        CMainWnd* window = app->getMainWindow();
        if (!QTest::qWaitFor(
                [&] { return !window->IsWatching() || !window->pictureWatcher()->IsSettingUp(); },
                bound))
            return nullptr;
        return window;
    }

    void TearDown() override { app.reset(); }

    // Answers the open question with "YES" or "NO".
    static bool answer(CMainWnd* window, bool yes) {
        CAskToPublishWindow& ask = window->askToPublishWindow();
        if (!QTest::qWaitFor([&] { return ask.Window() != nullptr && !ask.Questions().empty(); },
                             bound))
            return false;
        auto* keys = ask.Window()->findChild<SoftKeyBar*>();
        if (keys == nullptr)
            return false;
        keys->pressKey(yes ? SoftKeyBar::rightKey : SoftKeyBar::leftKey);
        return true;
    }

    std::vector<QString> shown;
    MessageBoxOverride messages{
        [this](QWidget*, const QString& text, MessageIcon) { shown.push_back(text); }};
    std::unique_ptr<CMainApp> app;
};

TEST_F(EndToEndAppTest, AskMePublishesWhatTheUserSaysYesTo) {
    storeMode(AskMe);
    CMainWnd* window = start();
    ASSERT_NE(window, nullptr);

    writePhoto(QStringLiteral("Pictures/no.jpg"), Qt::red);
    ASSERT_TRUE(answer(window, false));
    writePhoto(QStringLiteral("Pictures/yes.jpg"), Qt::blue);
    ASSERT_TRUE(answer(window, true));

    EXPECT_TRUE(waitForGallery({"yes.jpg"}));
    EXPECT_TRUE(window->askToPublishWindow().Questions().empty());
    EXPECT_TRUE(shown.empty());
}

TEST_F(EndToEndAppTest, ManualPublishesOnlyWhatIsPicked) {
    storeMode(Manual);
    CMainWnd* window = start();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->IsWatching());

    writePhoto(QStringLiteral("Pictures/taken.jpg"), Qt::red);
    const QString picked = writePhoto(QStringLiteral("Pictures/picked.jpg"), Qt::blue);
    const QString video = environment.path(QStringLiteral("home/Videos/clip.mp4"));
    QDir().mkpath(QFileInfo(video).path());
    std::ofstream(QFile::encodeName(video).toStdString()) << "not much of a video";
    FilePickerOverride picker([&](QWidget*, const FilePickerRequest& request) {
        return QStringList{request.title == QStringLiteral("Select Photo") ? picked : video};
    });
    window->OnCommand(ID_ADD_PHOTO);
    window->OnCommand(ID_ADD_VIDEO);

    EXPECT_TRUE(waitForGallery({"clip.mp4", "picked.jpg"}));
    EXPECT_TRUE(window->askToPublishWindow().Questions().empty());
}

TEST_F(EndToEndAppTest, ExitMinimisesAndASecondStartBringsTheWindowBack) {
    CMainWnd* window = start();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, bound));

    window->softKeys()->pressKey(SoftKeyBar::leftKey);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, bound));

    QProcess second;
    second.setProcessEnvironment(TemporaryEnvironment::forProgram());
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(LUMIVISTA_PROGRAM), {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, bound));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isMinimized(); }, bound));
    EXPECT_TRUE(window->isVisible());

    // Still publishing in the background after "Exit".
    window->showMinimized();
    writePhoto(QStringLiteral("Pictures/later.jpg"), Qt::darkYellow);
    EXPECT_TRUE(waitForGallery({"later.jpg"}));
}

} // namespace
