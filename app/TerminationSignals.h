#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <csignal>
#include <memory>

class QSocketNotifier;

// Turns SIGTERM (the session ending), SIGINT and SIGHUP (the terminal) into the platform
// closing the main window, so that the program ends the ordinary way and writes back its
// settings. The signal handler only writes to a socket pair; the interface thread reads the
// other end and does the work.
//
// One object at a time may handle the signals; the previous handlers come back when it is
// destroyed.
class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;
    TerminationSignals(TerminationSignals&&) = delete;
    TerminationSignals& operator=(TerminationSignals&&) = delete;

    // Installs the handlers. False, with the reason in `errorString`, when that failed.
    bool install();

    // The window to close on a signal. While it is not up (a dialog may be up before the main
    // window is created) or a modal dialog is, the application's event loops end as well.
    void setMainWindow(QWidget* window);

    QString errorString() const { return error; }

signals:
    // A termination signal arrived; emitted on the interface thread before acting on it.
    void received(int signalNumber);

private:
    void readSignals();
    void uninstall();

    static constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

    QPointer<QWidget> mainWindow;
    QString error;
    std::array<int, 2> socketPair{-1, -1};
    std::array<struct sigaction, handledSignals.size()> previousActions{};
    std::size_t replacedActions = 0; // how many of previousActions hold a replaced handler
    bool installed = false;
    std::unique_ptr<QSocketNotifier> notifier;
};
