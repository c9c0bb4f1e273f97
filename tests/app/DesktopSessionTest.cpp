// The real program on a real X server with a window manager: the geometry a desktop user sees.
// Xvfb has neither a tray host nor a notification service, so the tray and the notifications
// are tested through fakes elsewhere; here the window falls back to minimising on "Exit".

#include "AccountRegistration.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"
#include "TestPictures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Generous: a loaded two-core machine may take its time starting a server and a program.
constexpr int bound = 60000;

constexpr QSize screenSize(1280, 800);

// Runs a small X tool to its end and gives its standard output; empty when it failed.
QString runTool(const QProcessEnvironment& environment, const QString& program,
                const QStringList& arguments) {
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    if (!tool.waitForFinished(bound) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

class DesktopSessionTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
        }
        ASSERT_TRUE(environment.isValid());
        SettingsStore settings(hive);
        ASSERT_TRUE(StoreRegistration(settings, u"", u"ann", u"secret", u"T-1"));

        // Xvfb picks a free display itself and says which on the descriptor given.
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                      QStringLiteral("0"),
                      QStringLiteral("%1x%2x24").arg(screenSize.width()).arg(screenSize.height()),
                      QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        ASSERT_TRUE(server.waitForStarted(bound));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.state() != QProcess::Running || server.canReadLine(); }, bound));
        const QByteArray display = server.readLine().trimmed();
        ASSERT_FALSE(display.isEmpty()) << "Xvfb named no display";
        desktop = TemporaryEnvironment::forProgram();
        desktop.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(display));
        desktop.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

        windowManager.setProcessEnvironment(desktop);
        windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The manager has taken the screen once it names itself on the root window. One that
        // ends before that (as openbox now and then does while another starts beside it) is
        // started again, a few times at most.
        bool managed = false;
        for (int attempt = 0; attempt < 3 && !managed; ++attempt) {
            windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
            ASSERT_TRUE(windowManager.waitForStarted(bound));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    if (windowManager.state() != QProcess::Running)
                        return true;
                    return runTool(desktop, QStringLiteral("xprop"),
                                   {QStringLiteral("-root"),
                                    QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                        .contains(QStringLiteral("window id"));
                },
                bound))
                << "the window manager did not take the screen";
            managed = windowManager.state() == QProcess::Running;
            if (!managed)
                windowManager.waitForFinished(bound);
        }
        ASSERT_TRUE(managed) << "the window manager ended, with status "
                             << windowManager.exitCode();
    }

    void TearDown() override {
        for (QProcess* process : {&windowManager, &server}) {
            if (process->state() == QProcess::Running) {
                process->terminate();
                if (!process->waitForFinished(bound))
                    process->kill();
                process->waitForFinished(bound);
            }
        }
    }

    void start(QProcess& program) {
        program.setProcessEnvironment(desktop);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(LUMIVISTA_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(bound));
    }

    // The visible windows titled as the program, by their geometry on the screen.
    std::vector<std::pair<QString, QRect>> programWindows() const {
        std::vector<std::pair<QString, QRect>> windows;
        const QString ids = runTool(desktop, QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QStringLiteral("^Lumivista$")});
        for (const QString& id : ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (const std::optional<QRect> rect = geometryOf(id))
                windows.emplace_back(id, *rect);
        }
        return windows;
    }

    // Where the window's own area is on the screen, the window manager's frame left out.
    std::optional<QRect> geometryOf(const QString& id) const {
        const QString info =
            runTool(desktop, QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        const auto number = [&info](const char* label) -> std::optional<int> {
            const QRegularExpressionMatch match =
                QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)"))
                    .match(info);
            if (!match.hasMatch())
                return std::nullopt;
            return match.captured(1).toInt();
        };
        const auto x = number("Absolute upper-left X");
        const auto y = number("Absolute upper-left Y");
        const auto width = number("Width");
        const auto height = number("Height");
        if (!x || !y || !width || !height || !info.contains(QStringLiteral("IsViewable")))
            return std::nullopt;
        return QRect(*x, *y, *width, *height);
    }

    // Waits for exactly one program window that satisfies `fits`, and gives it.
    std::optional<std::pair<QString, QRect>>
    waitForWindow(const std::function<bool(const QRect&)>& fits) const {
        std::optional<std::pair<QString, QRect>> found;
        (void)QTest::qWaitFor(
            [&] {
                for (const auto& window : programWindows()) {
                    if (fits(window.second)) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            bound);
        return found;
    }

    bool tool(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(desktop);
        process.start(QStringLiteral("xdotool"), arguments);
        return process.waitForFinished(bound) && process.exitCode() == 0;
    }

    static void end(QProcess& program) {
        ::kill(pid_t(program.processId()), SIGTERM);
        ASSERT_TRUE(program.waitForFinished(bound)) << "the program went on running";
        EXPECT_EQ(program.exitCode(), 0);
    }

    TemporaryEnvironment environment;
    std::filesystem::path hive =
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString();
    QProcess server;
    QProcess windowManager;
    QProcessEnvironment desktop;
};

TEST_F(DesktopSessionTest, TheWindowHasADesktopSizeAndComesBackWhereTheUserLeftIt) {
    {
        SettingsStore settings(hive);
        ASSERT_TRUE(settings.setOperatingMode(Manual));
    }
    QProcess first;
    start(first);
    const auto opened = waitForWindow([](const QRect& rect) { return rect.width() == 480; });
    ASSERT_TRUE(opened) << "no window 480 pixels wide came up";
    EXPECT_EQ(opened->second.size(), QSize(480, 640)) << "not the desktop's default size";

    // The user moves and resizes it, and leaves with "Exit" (F1); without a tray it is
    // minimised, and a second start brings it back where it was.
    const QRect moved(120, 90, 520, 600);
    ASSERT_TRUE(tool({QStringLiteral("windowsize"), opened->first, QString::number(moved.width()),
                      QString::number(moved.height())}));
    ASSERT_TRUE(tool({QStringLiteral("windowmove"), opened->first, QString::number(moved.x()),
                      QString::number(moved.y())}));
    std::optional<QRect> placed;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            placed = geometryOf(opened->first);
            return placed && placed->size() == moved.size();
        },
        bound));
    ASSERT_TRUE(tool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), opened->first}));
    ASSERT_TRUE(tool({QStringLiteral("key"), QStringLiteral("F1")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !geometryOf(opened->first); }, bound))
        << "Exit did not take the window off the screen";

    QProcess second;
    start(second);
    ASSERT_TRUE(second.waitForFinished(bound));
    ASSERT_TRUE(QTest::qWaitFor([&] { return geometryOf(opened->first) == placed; }, bound))
        << "the window came back elsewhere or at another size";

    end(first);
    QProcess third;
    start(third);
    const auto reopened =
        waitForWindow([&](const QRect& rect) { return rect.size() == placed->size(); });
    ASSERT_TRUE(reopened) << "the next run did not open at the size the window was left";
    EXPECT_EQ(reopened->second, *placed);
    end(third);
}

TEST_F(DesktopSessionTest, TheQuestionComesUpInTheCornerAboveTheWindows) {
    {
        SettingsStore settings(hive);
        ASSERT_TRUE(settings.setOperatingMode(AskMe));
    }
    QProcess program;
    start(program);
    ASSERT_TRUE(waitForWindow([](const QRect& rect) { return rect.width() == 480; }));

    const QString pictures = environment.path(QStringLiteral("home/Pictures"));
    ASSERT_TRUE(QDir().mkpath(pictures));
    // Written while the folder is watched (its making is seen), once the program is up.
    std::optional<std::pair<QString, QRect>> question;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (!QFile::exists(pictures + QStringLiteral("/asked.jpg")))
                WritePicture(pictures + QStringLiteral("/asked.jpg"), QSize(320, 240), Qt::darkCyan,
                             "JPEG");
            for (const auto& window : programWindows()) {
                if (window.second.width() != 480)
                    question = window;
            }
            return question.has_value();
        },
        bound))
        << "no question came up";
    EXPECT_EQ(question->second,
              QRect(screenSize.width() - 8 - 420, screenSize.height() - 8 - 260, 420, 260));
    end(program);
}

} // namespace
