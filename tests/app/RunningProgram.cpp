/*
 * Starts the real program in the test's temporary environment, then waits until the /proc fdinfo
 * entries for its process show an inotify watch, which is the sign that its folder watcher is
 * active.
 */
#include "RunningProgram.h"

#include "TemporaryEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTest>

bool watchesFolders(qint64 pid) {
    const QDir descriptors(QStringLiteral("/proc/%1/fdinfo").arg(pid));
    for (const QString& name : descriptors.entryList(QDir::Files)) {
        QFile info(descriptors.filePath(name));
        if (info.open(QIODevice::ReadOnly) && info.readAll().contains("inotify wd:"))
            return true;
    }
    return false;
}

bool startWatchingProgram(QProcess& program, int bound) {
    program.setProcessEnvironment(TemporaryEnvironment::forProgram());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(LUMIVISTA_PROGRAM), {});
    return program.waitForStarted(bound) &&
           QTest::qWaitFor(
               [&] {
                   // The wait also ends as soon as the process stops. The state check after it
                   // then turns that early end into false, rather than waiting out the whole
                   // bound.
                   return program.state() != QProcess::Running ||
                          watchesFolders(program.processId());
               },
               bound) &&
           program.state() == QProcess::Running;
}
