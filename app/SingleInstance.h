#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

// Keeps one instance of the program per user. The first instance holds a lock file and
// answers on a local socket beside it; a later one asks it, through that socket, to bring
// its window forward and then ends.
//
// Both live in $XDG_RUNTIME_DIR or, where that is unset or empty, in a folder of the
// user's own under the temporary folder.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        First,          // this instance holds the lock and should run
        AnotherRunning, // the running instance was asked to come forward
        Failed,         // neither; `errorString` says why
    };

    // How long a later instance keeps trying to reach the first one, which may have taken
    // the lock but not be listening yet.
    static constexpr std::chrono::milliseconds defaultContactTime{5000};

    // The folder holds the lock file and the socket; the default is `runtimeDirectory`.
    explicit SingleInstance(QString directory = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    SingleInstance(SingleInstance&&) = delete;
    SingleInstance& operator=(SingleInstance&&) = delete;

    // Takes the lock, or passes an activation request to the instance that holds it.
    // Once this instance is first, it answers requests only after `listen`, so that it can
    // get ready (install its signal handling, for one) while later instances wait.
    Outcome claim(std::chrono::milliseconds contactTime = defaultContactTime);

    // Starts answering activation requests. Only after `claim` returned First.
    bool listen();

    QString errorString() const { return error; }
    QString socketPath() const;
    QString lockPath() const;

    // The per-user folder for the lock and the socket; the folder under the temporary folder
    // is created when missing. Empty, with the reason in `error`, when that folder is not
    // safe: not a folder, not the user's own, or open to others.
    static QString runtimeDirectory(QString* error = nullptr);

signals:
    // Another instance asked this one to bring its window forward.
    void activationRequested();

private:
    bool sendActivationRequest();
    void acceptConnections();

    QString directory;
    QString error;
    std::unique_ptr<QLockFile> lock;
    QLocalServer* server = nullptr;
};
