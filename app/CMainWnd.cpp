#include "CMainWnd.h"

#include "ResourceStrings.h"
#include "StringIds.h"

#include <QCloseEvent>
#include <QString>

CMainWnd::CMainWnd(SettingsStore* settings, QWidget* parent)
    : QMainWindow(parent), settings(settings) {}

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
    return 0;
}

void CMainWnd::closeEvent(QCloseEvent* event) {
    // Closing the main window is how the program ends; the application quits once its last
    // window has closed.
    event->accept();
}
