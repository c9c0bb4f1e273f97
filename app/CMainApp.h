#pragma once

#include "SettingsStore.h"

#include <QStringList>
#include <filesystem>
#include <memory>
#include <string>

class CMainWnd;
class QWidget;
class SingleInstance;
class TerminationSignals;

// The program's start-up and shut-down. Constructing it reads the settings (creating them with
// defaults on the first run); destroying it writes them back.
class CMainApp final {
public:
    // `arguments` are the command-line arguments QApplication left, without the program name.
    explicit CMainApp(QStringList arguments,
                      std::filesystem::path hive = SettingsStore::defaultHivePath());
    ~CMainApp();

    CMainApp(const CMainApp&) = delete;
    CMainApp& operator=(const CMainApp&) = delete;
    CMainApp(CMainApp&&) = delete;
    CMainApp& operator=(CMainApp&&) = delete;

    // Reads the switches, makes sure only one instance runs and brings up the main window:
    // normally shown and active, minimised when started at login ("-startup"). False when the
    // program should end at once; ExitInstance then gives the exit code.
    bool InitInstance();

    // The program's exit code: 0 after a normal run or after handing over to the running
    // instance, 1 when start-up failed.
    int ExitInstance();

    // The account and preferences; the main window and later dialogs work on them.
    SettingsStore& getSettings() { return settings; }
    CMainWnd* getMainWindow() const { return mainWindow.get(); }
    bool isStartup() const { return startup; }

private:
    void bringForward() const;
    bool fail(const QString& message);

    // Declared before `settings` so that the instance lock is held until they are written.
    std::unique_ptr<SingleInstance> singleInstance;
    SettingsStore settings;
    QStringList arguments;
    std::u16string title;
    bool startup = false;
    int exitCode = 0;
    std::unique_ptr<TerminationSignals> terminationSignals;
    // Declared last, so that it goes first: before the signal handling that refers to it and
    // the settings it points to.
    std::unique_ptr<CMainWnd> mainWindow;
};
