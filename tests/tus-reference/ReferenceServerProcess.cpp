/*
 * Runs the reference server as a node child process on two pipes, keeps what it prints, and stops
 * it when the object goes. The constructor hands it the store and both cut lists as comma-joined
 * arguments, then blocks in waitForLine until the line with its port arrives. Only waitForLine
 * reads the output pipe, appending to `written`; lineWith and finished merely scan that buffer, so
 * finished sees only lines an earlier wait already pulled in.
 */
#include "ReferenceServerProcess.h"

#include "PublishTestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LUMIVISTA_NODE_PROGRAM
#error "LUMIVISTA_NODE_PROGRAM must name node"
#endif
#ifndef LUMIVISTA_REFERENCE_SERVER_SCRIPT
#error "LUMIVISTA_REFERENCE_SERVER_SCRIPT must name ReferenceServer.js"
#endif
#ifndef LUMIVISTA_REFERENCE_MODULES
#error "LUMIVISTA_REFERENCE_MODULES must name the folder npm installed the packages in"
#endif

namespace {

// Reads and drops what comes through the descriptor until its writer closes it; false when
// that did not happen within the bound.
bool closedWithin(int descriptor, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{descriptor, POLLIN, 0};
        // Polls only for the time left; a signal interrupting the wait is retried rather than
        // taken as a failure.
        const int count = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        char buffer[4096];
        const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
        // A read of zero bytes means the writer closed its end. A read failure other than an
        // interrupted or would-block read also counts as closed. Data read is thrown away and the
        // loop goes on.
        if (read == 0 || (read < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// "1,2,3"
std::string listed(const std::vector<std::uint64_t>& numbers) {
    std::string text;
    for (const std::uint64_t number : numbers)
        text += (text.empty() ? "" : ",") + std::to_string(number);
    return text;
}

} // namespace

ReferenceServerProcess::ReferenceServerProcess(const std::filesystem::path& store,
                                               const std::vector<std::uint64_t>& cutAt,
                                               const std::vector<std::uint64_t>& answerCutAt) {
    int inputEnds[2];
    int outputEnds[2];
    // If either pipe cannot be made, process stays -1 and address() stays empty.
    if (::pipe2(inputEnds, O_CLOEXEC) != 0)
        return;
    // The first pair is closed here because its ends are not yet in the members the destructor
    // closes.
    if (::pipe2(outputEnds, O_CLOEXEC) != 0) {
        ::close(inputEnds[0]);
        ::close(inputEnds[1]);
        return;
    }
    // Its errors go where the test's go, so that a failure shows them.
    process = spawnProgram(
        LUMIVISTA_NODE_PROGRAM,
        {LUMIVISTA_REFERENCE_SERVER_SCRIPT, store.string(), listed(cutAt), listed(answerCutAt)},
        environmentWith({{"NODE_PATH", LUMIVISTA_REFERENCE_MODULES}}), inputEnds[0], outputEnds[1],
        STDERR_FILENO);
    ::close(inputEnds[0]);
    ::close(outputEnds[1]);
    // The child's ends were closed just before, so this process holds only its own ends. End of
    // file on the output then means the child is gone, and closing inputPipe leaves the child's
    // standard input with no writer.
    inputPipe = inputEnds[1];
    outputPipe = outputEnds[0];
    if (process <= 0)
        return;
    if (const auto line = waitForLine("listening on 127.0.0.1:"))
        listening = line->substr(line->find("127.0.0.1:"));
}

ReferenceServerProcess::~ReferenceServerProcess() {
    // It ends when its standard input ends, and its output ends with it.
    if (inputPipe >= 0)
        ::close(inputPipe);
    // Closing standard input asks the server to end, and closedWithin waits for its output to
    // close. Only if ten seconds pass is it killed; waitpid reaps it either way.
    if (process > 0) {
        if (outputPipe < 0 || !closedWithin(outputPipe, std::chrono::seconds(10)))
            ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    if (outputPipe >= 0)
        ::close(outputPipe);
}

// Only lines ended by a newline are searched: with "a\nb" in the buffer, "b" is not seen until its
// newline arrives. The first matching line wins.
std::optional<std::string> ReferenceServerProcess::lineWith(const std::string& wanted) const {
    std::size_t start = 0;
    for (std::size_t end = written.find('\n'); end != std::string::npos;
         start = end + 1, end = written.find('\n', start)) {
        const std::string line = written.substr(start, end - start);
        if (line.find(wanted) != std::string::npos)
            return line;
    }
    return std::nullopt;
}

// The buffer is searched before any read, so a line pulled in by an earlier wait is returned at
// once, even with a zero bound.
std::optional<std::string> ReferenceServerProcess::waitForLine(const std::string& wanted,
                                                               std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (auto line = lineWith(wanted))
            return line;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (outputPipe < 0 || left.count() <= 0)
            return std::nullopt;
        bool found = false;
        const std::string read = readUntil(outputPipe, "\n", found, left);
        written += read;
        // An empty read ends the wait: the buffer is searched once more and that result, found or
        // not, is returned.
        if (read.empty())
            return lineWith(wanted);
    }
}

std::vector<ReferenceServerProcess::Finished> ReferenceServerProcess::finished() const {
    std::vector<Finished> uploads;
    std::size_t start = 0;
    for (std::size_t end = written.find('\n'); end != std::string::npos;
         start = end + 1, end = written.find('\n', start)) {
        // "finished <id> after <count> bytes"
        const std::string line = written.substr(start, end - start);
        const std::size_t after = line.find(" after ");
        if (line.rfind("finished ", 0) != 0 || after == std::string::npos)
            continue;
        // 9 is the length of "finished " and 7 that of " after ". From "finished abc after 1234
        // bytes" the id is "abc", and stoull reads the leading "1234", stopping at the space.
        uploads.push_back({line.substr(9, after - 9), std::stoull(line.substr(after + 7))});
    }
    return uploads;
}
