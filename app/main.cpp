#include "CMainApp.h"

#include <QApplication>
#include <QStringList>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);

    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();

    // The application object is destroyed, and the settings written back, before the
    // QApplication goes.
    CMainApp app(arguments);
    if (!app.InitInstance())
        return app.ExitInstance();
    const int loopResult = QApplication::exec();
    const int exitCode = app.ExitInstance();
    return loopResult != 0 ? loopResult : exitCode;
}
