#include "CMainWnd.h"

#include "CWelcomeDlg.h"
#include "ResourceStrings.h"
#include "StringIds.h"

#include <QCloseEvent>
#include <QString>

CMainWnd::CMainWnd(SettingsStore* settings, QWidget* parent, RegistrationOptions registration)
    : QMainWindow(parent), settings(settings), registration(std::move(registration)) {}

CMainWnd::~CMainWnd() = default;

bool CMainWnd::Create(bool visible) {
    setWindowTitle(QString::fromStdU16String(LoadResString(IDS_APP_TITLE)));
    // The frame comes up maximised, as a phone's full-screen window does; a start at login
    // then minimises it without showing it first.
    setWindowState(windowState() | Qt::WindowMaximized);
    if (OnCreate() == -1)
        return false;
    if (visible)
        show();
    return true;
}

int CMainWnd::OnCreate() {
    // Without a registered account the window refuses to exist, and the program ends.
    if (!CheckRegistration(settings, registration))
        return -1;
    return 0;
}

void CMainWnd::closeEvent(QCloseEvent* event) {
    // Closing the main window is how the program ends; the application quits once its last
    // window has closed.
    event->accept();
}
