#include "TerminationSignals.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The end of the socket pair that the handler writes to, -1 while no object handles signals.
std::atomic<int> signalWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

extern "C" void onTerminationSignal(int signalNumber) {
    const int savedErrno = errno;
    const int end = signalWriteEnd.load();
    if (end >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        // A full pair already holds enough to wake the reader; the byte may be dropped then.
        [[maybe_unused]] const auto written = ::write(end, &byte, 1);
    }
    errno = savedErrno;
}

QString systemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals() {
    uninstall();
}

bool TerminationSignals::install() {
    if (installed)
        return true;
    if (signalWriteEnd.load() >= 0) {
        error = QStringLiteral("termination signals are handled elsewhere already");
        return false;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, socketPair.data()) !=
        0) {
        error = systemError("cannot create the signal socket pair");
        return false;
    }
    notifier = std::make_unique<QSocketNotifier>(socketPair[1], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignals);
    signalWriteEnd.store(socketPair[0]);
    installed = true;

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : handledSignals) {
        if (::sigaction(signalNumber, &action, &previousActions[replacedActions]) != 0) {
            error = systemError("cannot install a signal handler");
            uninstall();
            return false;
        }
        ++replacedActions;
    }
    return true;
}

void TerminationSignals::uninstall() {
    if (!installed)
        return;
    // The previous handlers come back before the pair closes, so that no handler writes to a
    // closed (or reused) descriptor.
    for (std::size_t i = 0; i < replacedActions; ++i)
        ::sigaction(handledSignals[i], &previousActions[i], nullptr);
    replacedActions = 0;
    signalWriteEnd.store(-1);
    notifier.reset();
    for (int& end : socketPair) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
    installed = false;
}

void TerminationSignals::setMainWindow(QWidget* window) {
    mainWindow = window;
}

void TerminationSignals::readSignals() {
    // Several signals may have come at once; they all ask for the same thing.
    unsigned char buffer[16];
    int lastSignal = 0;
    for (;;) {
        const auto count = ::read(socketPair[1], buffer, sizeof buffer);
        if (count > 0) {
            lastSignal = buffer[count - 1];
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        break;
    }
    if (lastSignal == 0)
        return;

    emit received(lastSignal);
    const bool windowUp = mainWindow != nullptr && mainWindow->isVisible();
    if (windowUp)
        mainWindow->close();
    // A modal dialog runs an event loop of its own, and the welcome page comes up while the
    // main window is still being created: ending every loop ends them, and their callers see a
    // dialog that was not completed.
    if (!windowUp || QApplication::activeModalWidget() != nullptr)
        QCoreApplication::exit(0);
}
