#include "SingleInstance.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr auto socketName = "lumivista";
constexpr auto lockName = "lumivista.lock";
constexpr char activateRequest[] = "activate\n";
constexpr QByteArrayView activateLine = "activate";

// A request is one short line; anything longer is not from an instance of this program.
constexpr qsizetype longestRequest = 64;

// Pause between attempts to reach the first instance. The first instance takes the lock a
// moment before it listens, so a later one may have to try more than once.
constexpr std::chrono::milliseconds retryPause{50};

// How long a connected later instance waits for its request to be taken.
constexpr int writeTimeoutMs = 2000;

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory(std::move(directory)) {
    if (this->directory.isEmpty())
        this->directory = runtimeDirectory(&error);
}

SingleInstance::~SingleInstance() {
    // The server is a child and would outlive the lock; closing it first removes the socket
    // while this instance still holds the lock, so that no one takes a half-gone instance for
    // a running one.
    if (server != nullptr)
        server->close();
}

QString SingleInstance::socketPath() const {
    return directory + QLatin1Char('/') + QLatin1String(socketName);
}

QString SingleInstance::lockPath() const {
    return directory + QLatin1Char('/') + QLatin1String(lockName);
}

SingleInstance::Outcome SingleInstance::claim(std::chrono::milliseconds contactTime) {
    if (directory.isEmpty())
        return Outcome::Failed;

    lock = std::make_unique<QLockFile>(lockPath());
    // The lock of a live instance is never stale, however long it has been running; one
    // whose owner has died is recognised as stale by its process id.
    lock->setStaleLockTime(0);

    const QDeadlineTimer deadline(contactTime);
    for (;;) {
        if (lock->tryLock(0))
            return Outcome::First;
        if (lock->error() != QLockFile::LockFailedError) {
            error = QStringLiteral("cannot create the lock file %1").arg(lockPath());
            lock.reset();
            return Outcome::Failed;
        }
        if (sendActivationRequest()) {
            lock.reset();
            return Outcome::AnotherRunning;
        }
        if (deadline.hasExpired()) {
            error = QStringLiteral("another instance holds %1 but does not answer on %2")
                        .arg(lockPath(), socketPath());
            lock.reset();
            return Outcome::Failed;
        }
        QThread::msleep(static_cast<unsigned long>(
            std::min<qint64>(retryPause.count(), std::max<qint64>(deadline.remainingTime(), 1))));
    }
}

bool SingleInstance::sendActivationRequest() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(static_cast<int>(retryPause.count())))
        return false;
    const qint64 length = sizeof activateRequest - 1;
    if (socket.write(activateRequest, length) != length)
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(writeTimeoutMs))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(writeTimeoutMs);
    return true;
}

bool SingleInstance::listen() {
    if (lock == nullptr || !lock->isLocked()) {
        error = QStringLiteral("the instance lock is not held");
        return false;
    }
    if (server != nullptr)
        return true;

    auto* listening = new QLocalServer(this);
    // Only this user may ask the running instance for anything.
    listening->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock means that a socket found here was left by an instance that died.
    QLocalServer::removeServer(socketPath());
    if (!listening->listen(socketPath())) {
        error =
            QStringLiteral("cannot listen on %1: %2").arg(socketPath(), listening->errorString());
        delete listening;
        return false;
    }
    server = listening;
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* connection = server->nextPendingConnection()) {
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        // The lambda keeps the part of a line that has come so far.
        connect(connection, &QLocalSocket::readyRead, this,
                [this, connection, pending = QByteArray()]() mutable {
                    pending += connection->readAll();
                    for (;;) {
                        const qsizetype end = pending.indexOf('\n');
                        if ((end < 0 ? pending.size() : end) > longestRequest) {
                            connection->abort();
                            return;
                        }
                        if (end < 0)
                            return;
                        const QByteArray line = pending.left(end);
                        pending.remove(0, end + 1);
                        // Other requests are not known to this version and are ignored.
                        if (line == activateLine)
                            emit activationRequested();
                    }
                });
    }
}

QString SingleInstance::runtimeDirectory(QString* error) {
    // A relative XDG_RUNTIME_DIR is invalid and is ignored like an unset one.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime);

    const uid_t user = ::getuid();
    const QString folder = QDir::tempPath() + QStringLiteral("/lumivista-") + QString::number(user);
    const QByteArray nativeFolder = QFile::encodeName(folder);
    const auto refuse = [&](const QString& reason) {
        if (error != nullptr)
            *error = reason;
        return QString();
    };

    if (::mkdir(nativeFolder.constData(), 0700) == 0) {
        // The umask may have taken bits that the owner needs.
        if (::chmod(nativeFolder.constData(), 0700) != 0)
            return refuse(
                QStringLiteral("cannot set up the folder %1: %2").arg(folder, systemError(errno)));
    } else if (errno != EEXIST) {
        return refuse(
            QStringLiteral("cannot create the folder %1: %2").arg(folder, systemError(errno)));
    }

    // lstat, so that a symbolic link someone else put there is refused rather than followed.
    struct stat status {};
    if (::lstat(nativeFolder.constData(), &status) != 0)
        return refuse(
            QStringLiteral("cannot examine the folder %1: %2").arg(folder, systemError(errno)));
    if (!S_ISDIR(status.st_mode))
        return refuse(QStringLiteral("%1 is not a folder; not using it").arg(folder));
    if (status.st_uid != user)
        return refuse(
            QStringLiteral("the folder %1 belongs to another user; not using it").arg(folder));
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return refuse(
            QStringLiteral("the folder %1 is open to other users; not using it").arg(folder));
    return folder;
}
