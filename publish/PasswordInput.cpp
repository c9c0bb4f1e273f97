#include "PasswordInput.h"

#include <cerrno>
#include <csignal>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace {

// A signal handler can reach no object, so what it needs to put the terminal back lives here.
// Only one read at a time switches echo off: the program reads one password per run.
int echoDescriptor = -1;
termios echoSettings{};
volatile std::sig_atomic_t echoIsOff = 0;

// The signals that end a process by default and that a user can send from the terminal or
// the session (Ctrl-C, Ctrl-\, a closed terminal) while the prompt waits.
constexpr int terminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreEchoAndEnd(int signalNumber) {
    if (echoIsOff)
        ::tcsetattr(echoDescriptor, TCSANOW, &echoSettings);
    // SA_RESETHAND has put back the default action; the signal is blocked while this handler
    // runs and is delivered again, with that action, as soon as it returns.
    ::raise(signalNumber);
}

void writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Echo off for as long as it lives, with the terminating signals caught so that the settings
// go back even when one of them ends the process.
class EchoOff final {
public:
    explicit EchoOff(int descriptor) : descriptor(descriptor) {
        if (::tcgetattr(descriptor, &saved) != 0)
            return;
        echoDescriptor = descriptor;
        echoSettings = saved;
        echoIsOff = 1;
        catchSignals();

        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        // TCSAFLUSH drops whatever was typed before the prompt: it was typed with echo on,
        // and the user cannot have meant it as the password.
        active = ::tcsetattr(descriptor, TCSAFLUSH, &quiet) == 0;
        if (!active)
            release();
    }

    ~EchoOff() {
        if (!active)
            return;
        ::tcsetattr(descriptor, TCSAFLUSH, &saved);
        release();
    }

    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void catchSignals() {
        struct sigaction handler {};
        handler.sa_handler = restoreEchoAndEnd;
        handler.sa_flags = SA_RESETHAND;
        sigemptyset(&handler.sa_mask);
        for (std::size_t index = 0; index < std::size(terminatingSignals); ++index) {
            struct sigaction current {};
            // A signal someone chose to ignore (nohup) or to handle stays theirs.
            if (::sigaction(terminatingSignals[index], nullptr, &current) != 0 ||
                current.sa_handler != SIG_DFL)
                continue;
            if (::sigaction(terminatingSignals[index], &handler, &previous[index]) == 0)
                caught[index] = true;
        }
    }

    void release() {
        echoIsOff = 0;
        for (std::size_t index = 0; index < std::size(terminatingSignals); ++index) {
            if (caught[index])
                ::sigaction(terminatingSignals[index], &previous[index], nullptr);
            caught[index] = false;
        }
    }

    int descriptor = -1;
    termios saved{};
    bool active = false;
    struct sigaction previous[std::size(terminatingSignals)]{};
    bool caught[std::size(terminatingSignals)] = {};
};

} // namespace

PasswordInput::PasswordInput(int input, int prompt) : input(input), prompt(prompt) {}

std::optional<std::string> PasswordInput::read() const {
    if (!::isatty(input))
        return readLine();

    std::optional<std::string> line;
    {
        const EchoOff quiet(input);
        writeAll(prompt, "Password: ");
        line = readLine();
    }
    writeAll(prompt, "\n");
    return line;
}

std::optional<std::string> PasswordInput::readLine() const {
    // Byte by byte, so that nothing after the line is taken from the input.
    std::string line;
    for (;;) {
        char character = 0;
        const ssize_t count = ::read(input, &character, 1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0 || character == '\n')
            break;
        // One byte over the limit may still be the CR of a CR LF line end.
        if (line.size() > maximumLength)
            return std::nullopt;
        line.push_back(character);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > maximumLength)
        return std::nullopt;
    return line;
}
