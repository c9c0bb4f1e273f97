#pragma once

#include "RegistrationOptions.h"

#include <QMainWindow>

class QCloseEvent;
class SettingsStore;

// The program's main window. It lives for as long as the program runs: when the platform
// closes it (the user, the session ending, a termination signal), the program ends.
class CMainWnd final : public QMainWindow {
    Q_OBJECT

public:
    // The settings belong to the application object and outlive the window. The registration
    // options reach the welcome page when no account is stored.
    explicit CMainWnd(SettingsStore* settings, QWidget* parent = nullptr,
                      RegistrationOptions registration = {});
    ~CMainWnd() override;

    CMainWnd(const CMainWnd&) = delete;
    CMainWnd& operator=(const CMainWnd&) = delete;
    CMainWnd(CMainWnd&&) = delete;
    CMainWnd& operator=(CMainWnd&&) = delete;

    // Titles the window and builds its contents through OnCreate. A window created visible
    // appears at once; one created hidden stays hidden until the caller shows it, so that a
    // start at login can bring it up minimised without it ever appearing in the normal state.
    // False when OnCreate refused the creation.
    bool Create(bool visible);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Builds the window's contents. 0 lets the creation go on; -1 refuses it.
    int OnCreate();

    SettingsStore* settings = nullptr;
    RegistrationOptions registration;
};
