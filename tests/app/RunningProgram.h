#pragma once

#include <QProcess>

// The real program as a process of the test's, in the test's temporary home.

// Whether the process has an inotify instance with at least one watch: the program's watcher
// has its root in place, and a folder made in it from now on is seen.
bool watchesFolders(qint64 pid);

// Starts the program offscreen, its errors on the test's standard error, and waits up to
// bound milliseconds until it watches its folders. False when it did not start, or ended
// first.
bool startWatchingProgram(QProcess& program, int bound);
