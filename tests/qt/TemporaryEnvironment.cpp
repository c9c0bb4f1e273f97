/*
 * Points the home, XDG, temporary, service and session-bus variables at subfolders of a temporary
 * folder, and puts them back when the object is destroyed. set() records each variable's earlier
 * value, or its absence, the first time it touches that variable, and the destructor restores
 * exactly those. path() and fallbackRuntimeFolder() name places inside the temporary folder.
 * forProgram() builds a child's environment from the current environment, which is already
 * redirected.
 */
#include "TemporaryEnvironment.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

TemporaryEnvironment::TemporaryEnvironment() {
    // Without the temporary folder nothing is set, so valid stays false and there is nothing to
    // restore.
    if (!root.isValid())
        return;
    const QDir folder(root.path());
    // valid needs all five folders made and the runtime folder limited to its owner; the variables
    // below are set even when this fails.
    valid = folder.mkpath(QStringLiteral("home")) && folder.mkpath(QStringLiteral("config")) &&
            folder.mkpath(QStringLiteral("state")) && folder.mkpath(QStringLiteral("runtime")) &&
            folder.mkpath(QStringLiteral("tmp")) &&
            QFile::setPermissions(path(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set("HOME", QFile::encodeName(path(QStringLiteral("home"))));
    set("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
    set("XDG_STATE_HOME", QFile::encodeName(path(QStringLiteral("state"))));
    set("XDG_RUNTIME_DIR", QFile::encodeName(path(QStringLiteral("runtime"))));
    set("TMPDIR", QFile::encodeName(path(QStringLiteral("tmp"))));
    // A port nothing listens on, so that no test talks to a real service.
    set("LUMIVISTA_SERVICE", QByteArrayLiteral("127.0.0.1:9"));
    // A session bus that is not there, so that no test shows the desktop a notification.
    set("DBUS_SESSION_BUS_ADDRESS", QByteArrayLiteral("unix:path=") +
                                        QFile::encodeName(path(QStringLiteral("runtime/no-bus"))));
}

// A variable saved as absent is unset rather than set to an empty value.
TemporaryEnvironment::~TemporaryEnvironment() {
    for (const auto& [name, value] : saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

QString TemporaryEnvironment::path(const QString& relative) const {
    return relative.isEmpty() ? root.path() : root.filePath(relative);
}

// Sits under tmp and is named with the numeric user id, for example tmp/lumivista-1000 for user
// 1000.
QString TemporaryEnvironment::fallbackRuntimeFolder() const {
    return path(QStringLiteral("tmp/lumivista-%1").arg(QString::number(::getuid())));
}

void TemporaryEnvironment::set(const char* name, const std::optional<QByteArray>& value) {
    // Only the first change keeps the value to restore.
    if (saved.find(name) == saved.end()) {
        // Recorded before the first change only, so setting a name twice still restores the value
        // it had before the first change.
        saved[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    }
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

// systemEnvironment is read at the time of the call, so it carries any variables this object has
// set.
QProcessEnvironment TemporaryEnvironment::forProgram() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}
