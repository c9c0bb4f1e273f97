#include "CMainApp.h"

#include "CMainWnd.h"
#include "ParseSwitches.h"
#include "QueueStore.h"
#include "ResourceStrings.h"
#include "SingleInstance.h"
#include "StringIds.h"
#include "TerminationSignals.h"
#include "TextConversion.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <cstdio>
#include <set>
#include <utility>

namespace {

// The message box for settings that cannot be read: true when the user chose to try again. A
// box that ends without an answer (a termination signal ends every event loop) counts as quit.
bool askAboutSettings(const QString& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdU16String(LoadResString(IDS_APP_TITLE)),
                    message);
    QPushButton* retry = box.addButton(QMessageBox::Retry);
    QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
    box.setDefaultButton(retry);
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() == retry;
}

// A path as the user may read it: a file name may hold any byte but NUL and "/", and control
// characters would break the message's lines.
QString displayPath(const std::filesystem::path& path) {
    QString text = QFile::decodeName(path.c_str());
    for (QChar& character : text) {
        if (IsControlCharacter(character.unicode()))
            character = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

CMainApp::CMainApp(QStringList arguments, std::filesystem::path hive, SettingsWaits waits)
    : settings(std::move(hive), waits), arguments(std::move(arguments)),
      settingsProblemPrompt(askAboutSettings) {}

// The members' order sees to the order of shut-down (see the header).
CMainApp::~CMainApp() = default;

bool CMainApp::InitInstance() {
    std::set<std::u16string> switches;
    ParseSwitches(arguments.join(QLatin1Char(' ')).toStdU16String(), switches);
    startup = switches.count(u"startup") != 0;
    title = LoadResString(IDS_APP_TITLE);

    singleInstance = std::make_unique<SingleInstance>();
    switch (singleInstance->claim()) {
    case SingleInstance::Outcome::First:
        break;
    case SingleInstance::Outcome::AnotherRunning:
        exitCode = 0;
        return false;
    case SingleInstance::Outcome::Failed:
        return fail(singleInstance->errorString());
    }

    // Handled before later instances are answered: one that has been answered may count on
    // this instance ending cleanly on a termination signal.
    terminationSignals = std::make_unique<TerminationSignals>();
    if (!terminationSignals->install())
        return fail(terminationSignals->errorString());
    QObject::connect(terminationSignals.get(), &TerminationSignals::received,
                     terminationSignals.get(), [this] {
                         terminated = true;
                         // Ends the program even where the window would hide to the tray.
                         if (mainWindow != nullptr)
                             mainWindow->EndingProgram();
                     });

    QObject::connect(singleInstance.get(), &SingleInstance::activationRequested,
                     singleInstance.get(), [this] { bringForward(); });
    if (!singleInstance->listen())
        return fail(singleInstance->errorString());

    if (!settingsReadable()) {
        exitCode = 1;
        return false;
    }

    // The pictures waiting to be published are kept across restarts.
    if (windowOptions.publishing.queueFile.empty())
        windowOptions.publishing.queueFile = queue::QueueStore::defaultPath();
    mainWindow = std::make_unique<CMainWnd>(&settings, windowOptions);
    terminationSignals->setMainWindow(mainWindow.get());
    // A signal that ended the welcome page ends the start-up too, even when an account was
    // stored just before it came.
    if (!mainWindow->Create(!startup) || terminated) {
        // The window refuses to exist only when the user chose not to register; the program
        // then ends without a word.
        mainWindow.reset();
        return false;
    }

    if (startup) {
        // Started with the session: the window waits in the tray, or minimised without one.
        if (!mainWindow->HasTray())
            mainWindow->showMinimized();
    } else {
        mainWindow->show();
        mainWindow->raise();
        mainWindow->activateWindow();
        mainWindow->repaint();
    }
    return true;
}

int CMainApp::ExitInstance() {
    return exitCode;
}

void CMainApp::bringForward() const {
    // A modal dialog (the welcome dialog comes before the main window) is what the user must
    // deal with first, so it is the one to come forward.
    QWidget* window = QApplication::activeModalWidget();
    if (window == nullptr)
        window = mainWindow.get();
    if (window == nullptr)
        return;
    // Only the minimised state goes: a window that was maximised (the main window always is)
    // comes back maximised, at its full size, rather than at whatever normal size it never had.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    // Some compositors do not let a program raise itself; asking for activation is all it can do.
    window->activateWindow();
}

bool CMainApp::settingsReadable() {
    // Carrying on with the defaults would ask the user to register again, over an account the
    // hive may well still hold; the store writes nothing it could not read, so quitting here
    // leaves the hive as it is.
    while (!settings.readable()) {
        const QString message =
            QStringLiteral("%1 cannot read its settings in %2: %3. Close the program that holds "
                           "the file, or check its permissions, then try again.")
                .arg(QString::fromStdU16String(title), displayPath(settings.hivePath()),
                     QString::fromStdString(settings.readError()));
        if (!settingsProblemPrompt(message))
            return false;
        settings.reload();
    }
    return true;
}

bool CMainApp::fail(const QString& message) {
    std::fprintf(stderr, "%s: %s\n", QString::fromStdU16String(title).toLocal8Bit().constData(),
                 message.toLocal8Bit().constData());
    exitCode = 1;
    return false;
}
