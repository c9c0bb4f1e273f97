#include "StartupShortcut.h"
#include "TemporaryEnvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTextStream>
#include <gtest/gtest.h>

namespace {

constexpr int bound = 120000;

// The value of a key of a desktop entry; empty when missing.
QString entryValue(const QString& file, const QString& key) {
    QFile entry(file);
    if (!entry.open(QIODevice::ReadOnly))
        return {};
    QTextStream lines(&entry);
    while (!lines.atEnd()) {
        const QString line = lines.readLine();
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return {};
}

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Installs this build into a staging folder (DESTDIR), as a package build would, and looks at
// what landed where: the programs, the launcher entry and the icon, and that the start-at-login
// entry names the program exactly where the install put it.
TEST(InstallTest, InstallsProgramsLauncherAndIconWhereTheStartupEntryLooks) {
    TemporaryEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    const QString stage = environment.path(QStringLiteral("stage"));

    QProcess install;
    QProcessEnvironment variables = TemporaryEnvironment::forProgram();
    variables.insert(QStringLiteral("DESTDIR"), stage);
    install.setProcessEnvironment(variables);
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(LUMIVISTA_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(LUMIVISTA_BUILD_DIR)});
    ASSERT_TRUE(install.waitForFinished(bound));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const QString program = QString::fromStdString(StartupShortcutOptions::installedProgramPath());
    const QString binFolder = QFileInfo(program).path();
    const QString dataFolder = QStringLiteral(LUMIVISTA_INSTALL_DATADIR);
    EXPECT_TRUE(program.startsWith(QStringLiteral(LUMIVISTA_INSTALL_PREFIX) + QLatin1Char('/')));
    for (const QString& name : {QStringLiteral("lumivista"), QStringLiteral("lumivista-publish"),
                                QStringLiteral("lumivista-server")})
        EXPECT_TRUE(isExecutableFile(stage + binFolder + QLatin1Char('/') + name))
            << name.toStdString();
    EXPECT_TRUE(
        QFileInfo(stage + dataFolder + QStringLiteral("/icons/hicolor/scalable/apps/lumivista.svg"))
            .isFile());

    const QString launcher = stage + dataFolder + QStringLiteral("/applications/lumivista.desktop");
    ASSERT_TRUE(QFileInfo(launcher).isFile());
    EXPECT_EQ(entryValue(launcher, QStringLiteral("Icon")), QStringLiteral("lumivista"));
    // A plain prefix needs no escapes; the start-at-login tests cover those.
    if (!program.contains(QRegularExpression(QStringLiteral("[\"`$\\\\%]")))) {
        EXPECT_EQ(entryValue(launcher, QStringLiteral("Exec")),
                  QLatin1Char('"') + program + QLatin1Char('"'));
        EXPECT_EQ(entryValue(launcher, QStringLiteral("TryExec")), program);
    }

    ASSERT_TRUE(UpdateStartupShortcut(true));
    const QString startupEntry =
        environment.path(QStringLiteral("config/autostart/Lumivista.desktop"));
    const QString tryExec = entryValue(startupEntry, QStringLiteral("TryExec"));
    EXPECT_EQ(tryExec, program);
    EXPECT_TRUE(isExecutableFile(stage + tryExec));
}

} // namespace
