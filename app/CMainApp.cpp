#include "CMainApp.h"

#include "CMainWnd.h"
#include "ParseSwitches.h"
#include "ResourceStrings.h"
#include "SingleInstance.h"
#include "StringIds.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <set>
#include <utility>

CMainApp::CMainApp(QStringList arguments, std::filesystem::path hive)
    : settings(std::move(hive)), arguments(std::move(arguments)) {}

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

    QObject::connect(singleInstance.get(), &SingleInstance::activationRequested,
                     singleInstance.get(), [this] { bringForward(); });
    if (!singleInstance->listen())
        return fail(singleInstance->errorString());

    mainWindow = std::make_unique<CMainWnd>(&settings);
    terminationSignals->setMainWindow(mainWindow.get());
    if (!mainWindow->Create(!startup)) {
        // The window refuses to exist only when the user chose not to register; the program
        // then ends without a word.
        mainWindow.reset();
        return false;
    }

    if (startup) {
        // Started with the session: the window waits minimised.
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
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    // Some compositors do not let a program raise itself; asking for activation is all it can do.
    window->activateWindow();
}

bool CMainApp::fail(const QString& message) {
    std::fprintf(stderr, "%s: %s\n", QString::fromStdU16String(title).toLocal8Bit().constData(),
                 message.toLocal8Bit().constData());
    exitCode = 1;
    return false;
}
