#pragma once

#include "CMainWnd.h"
#include "RegistrationOptions.h"
#include "SettingsStore.h"

#include <QStringList>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class QWidget;
class SingleInstance;
class TerminationSignals;

// The program's start-up and shut-down. Constructing it reads the settings (creating them with
// defaults on the first run); destroying it writes them back.
class CMainApp final {
public:
    // Asks the user what to do about settings that cannot be read, given the message to show:
    // true to try again, false to quit.
    using SettingsProblemPrompt = std::function<bool(const QString& message)>;

    // `arguments` are the command-line arguments QApplication left, without the program name.
    explicit CMainApp(QStringList arguments,
                      std::filesystem::path hive = SettingsStore::defaultHivePath(),
                      SettingsWaits waits = SettingsWaits());
    ~CMainApp();

    CMainApp(const CMainApp&) = delete;
    CMainApp& operator=(const CMainApp&) = delete;
    CMainApp(CMainApp&&) = delete;
    CMainApp& operator=(CMainApp&&) = delete;

    // Reads the switches, makes sure only one instance runs and brings up the main window:
    // normally shown and active; when started at login ("-startup") hidden in the tray, or
    // minimised where there is none. Settings that
    // cannot be read are put to the user first (try again or quit). False when the program
    // should end at once; ExitInstance then gives the exit code.
    bool InitInstance();

    // The program's exit code: 0 after a normal run or after handing over to the running
    // instance, 1 when start-up failed.
    int ExitInstance();

    // The account and preferences; the main window and later dialogs work on them.
    SettingsStore& getSettings() { return settings; }
    CMainWnd* getMainWindow() const { return mainWindow.get(); }
    bool isStartup() const { return startup; }

    // What the welcome page and the registration dialog use; tests put in their own.
    void setRegistrationOptions(RegistrationOptions options) {
        windowOptions.registration = std::move(options);
    }
    // What the main window runs on; tests put in their own.
    void setMainWindowOptions(MainWindowOptions options) { windowOptions = std::move(options); }

    // Replaces the message box that asks about unreadable settings; tests answer it this way.
    void setSettingsProblemPrompt(SettingsProblemPrompt prompt) {
        settingsProblemPrompt = std::move(prompt);
    }

private:
    void bringForward() const;
    bool fail(const QString& message);
    bool settingsReadable();

    // Declared before `settings` so that the instance lock is held until they are written.
    std::unique_ptr<SingleInstance> singleInstance;
    SettingsStore settings;
    QStringList arguments;
    std::u16string title;
    bool startup = false;
    int exitCode = 0;
    SettingsProblemPrompt settingsProblemPrompt;
    MainWindowOptions windowOptions;
    bool terminated = false; // a termination signal arrived
    std::unique_ptr<TerminationSignals> terminationSignals;
    // Declared last, so that it goes first: before the signal handling that refers to it and
    // the settings it points to.
    std::unique_ptr<CMainWnd> mainWindow;
};
