/*
 * Helpers for the publish tests: writing and reading whole files, byte patterns that show
 * misplaced data, storing an account in a settings hive and reading it back, finding a free
 * loopback port, and starting child processes with chosen descriptors and environment. runProgram
 * builds on spawnProgram and a small pipe owner. It spawns the program on three pipes and feeds it
 * its input. It then drains output and errors together with poll until both close or a deadline
 * passes, and reaps the child. readUntil uses the same deadline-bounded polling on one descriptor
 * the caller already holds.
 */
#include "PublishTestSupport.h"

#include "SettingsStore.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's own environment, which environmentWith copies as its base.
extern char** environ;

// Creates the parent folders first, so a path inside a fresh temporary folder works, and truncates
// any existing file. A failed open leaves the stream failing, so the single check after the write
// covers both a file that could not be opened and a write that fell short.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream)
        throw std::runtime_error("cannot write " + path.string());
    return path;
}

// Reads the whole file in binary. A file that cannot be opened inserts no characters, so the
// result is an empty string rather than an exception.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

// The byte at each index is the index modulo 251: index 300 holds 49, and the pattern repeats
// every 251 bytes. A run of bytes moved by a distance that is not a multiple of 251 no longer
// matches.
std::string countingBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>(index % 251);
    return bytes;
}

// Opens the hive at the path and writes all four values under the names storedAccount reads back,
// so each call replaces any earlier account.
void storeAccount(const std::filesystem::path& hive, std::u16string_view account,
                  std::u16string_view password, std::u16string_view terminalId,
                  std::u16string_view appPath) {
    SettingsStore store(hive);
    store.setValue(u"appPath", appPath, false);
    store.setValue(u"account", account, false);
    store.setValue(u"password", password, false);
    store.setValue(u"tid", terminalId, true);
}

// Reads through a store of its own rather than the writer's, so the map shows what reached the
// hive. The map always holds all four names.
std::map<std::u16string, std::u16string> storedAccount(const std::filesystem::path& hive) {
    const SettingsStore store(hive);
    std::map<std::u16string, std::u16string> values;
    for (const std::u16string name : {u"appPath", u"account", u"password", u"tid"})
        values[name] = store.getValue(name);
    return values;
}

// With the address zeroed, sin_port is 0, so bind lets the kernel choose a port, and getsockname
// reports which one. The socket is closed before returning, so nothing listens there. SOCK_CLOEXEC
// keeps it out of any child spawned meanwhile. A failed bind or getsockname throws.
std::uint16_t unusedPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        throw std::runtime_error("cannot make a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(socket);
    if (!bound)
        throw std::runtime_error("cannot bind a loopback port");
    return ntohs(address.sin_port);
}

// An inherited entry is dropped when its name (the text before the first '=', or the whole entry
// if it has none) is an override. Every override is then appended in the map's name order. For
// example, HOME=/home/a in environ with override HOME=/x gives a single HOME=/x at the end.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : overrides)
        environment.push_back(name + "=" + value);
    return environment;
}

// argv[0] is the program path itself. Both arrays point into the caller's strings and end with a
// null pointer, as posix_spawn requires. They only need to stay valid until posix_spawn returns.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int input, int output, int errors) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // The dup2 actions put the given descriptors on 0, 1 and 2 in the child. The copies dup2 makes
    // do not carry close-on-exec, so they survive the exec, while originals opened with O_CLOEXEC
    // close.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    // Whatever the test runner ignores or handles, the program starts as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The listed signals go back to their default action in the child.
    // posix_spawnattr_setsigdefault has effect only together with the POSIX_SPAWN_SETSIGDEF flag
    // set below. The signal mask is not changed, because POSIX_SPAWN_SETSIGMASK is not set.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // posix_spawn reports failure through its return value, not errno, so any nonzero result is
    // turned into -1. The program path is used as given, with no PATH search.
    pid_t process = -1;
    if (::posix_spawn(&process, program.c_str(), &actions, &attributes, argv.data(), envp.data()) !=
        0)
        process = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return process;
}

namespace {

// Owns both ends of one pipe: ends[0] reads and ends[1] writes, and both are close-on-exec.
// closeEnd closes an end once and marks it -1, so later calls and the destructor skip it. Copying
// is deleted so that two owners never close the same descriptor.
struct Pipe {
    Pipe() {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make a pipe");
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeEnd(int which) {
        if (ends[which] >= 0)
            ::close(ends[which]);
        ends[which] = -1;
    }

    int ends[2] = {-1, -1};
};

} // namespace

// On a spawn failure the default result comes back, with finished false, exitCode -1 and empty
// output, and the pipes' destructors close every end. Otherwise finished is false only when the
// deadline passed and the child was killed.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, const std::string& input,
                         std::chrono::milliseconds bound) {
    Pipe stdinPipe;
    Pipe stdoutPipe;
    Pipe stderrPipe;
    ProcessResult result;
    // The child gets the read end of the input pipe and the write ends of the two output pipes.
    const pid_t process = spawnProgram(program, arguments, environment, stdinPipe.ends[0],
                                       stdoutPipe.ends[1], stderrPipe.ends[1]);
    if (process < 0)
        return result;
    // The parent closes the ends it handed to the child. Its own copies of the write ends would
    // otherwise keep the output pipes open, and the reads below would never see end of file.
    stdinPipe.closeEnd(0);
    stdoutPipe.closeEnd(1);
    stderrPipe.closeEnd(1);

    // The input is a line or two: it fits the pipe's buffer, so this cannot block.
    if (!input.empty() && ::write(stdinPipe.ends[1], input.data(), input.size()) !=
                              static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write the program's input");
    // Closing the write end gives the child end of file on its input, including when the input is
    // empty.
    stdinPipe.closeEnd(1);

    const auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd descriptors[2] = {{stdoutPipe.ends[0], POLLIN, 0}, {stderrPipe.ends[0], POLLIN, 0}};
    std::string* collected[2] = {&result.output, &result.errors};
    int open = 2;
    bool late = false;
    // Loops until both output pipes have reached end of file. The time left is measured anew on
    // each pass, so interrupted polls do not stretch the bound.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        const int ready = ::poll(descriptors, 2, static_cast<int>(left.count()));
        // A signal that interrupts poll is not a failure: the loop retries with the time that is
        // left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        for (int index = 0; index < 2; ++index) {
            // A slot set to -1 is closed; poll ignores negative descriptors and leaves their
            // revents 0.
            if (descriptors[index].fd < 0 || descriptors[index].revents == 0)
                continue;
            char buffer[4096];
            // Any readiness, including a hang-up, leads to a read. A return of 0 (end of file) or
            // -1 closes the slot, so a child that has exited ends the loop once both pipes are
            // drained.
            const ssize_t count = ::read(descriptors[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                collected[index]->append(buffer, static_cast<std::size_t>(count));
            } else {
                descriptors[index].fd = -1;
                --open;
            }
        }
    }
    // Only a child that outlived the bound is killed. waitpid then reaps it in every case and
    // retries when a signal interrupts the wait.
    if (late)
        ::kill(process, SIGKILL);
    int status = 0;
    while (::waitpid(process, &status, 0) < 0 && errno == EINTR) {
    }
    result.finished = !late;
    // exitCode stays -1 when the child ended by a signal, including the SIGKILL above.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// found is cleared first, so every early return reports false.
std::string readUntil(int descriptor, const std::string& wanted, bool& found,
                      std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string text;
    found = false;
    // The search runs before each read, so an empty wanted is found at once, with nothing read.
    while (text.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return text;
        pollfd ready{descriptor, POLLIN, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (count < 0 && errno == EINTR)
            continue;
        // A poll result of 0 means the time ran out. A negative result that is not EINTR is an
        // error, and both end the wait.
        if (count <= 0)
            return text;
        char buffer[256];
        // Reads in chunks of 256 bytes, so the returned text can go past wanted. End of file or a
        // read error returns what has been gathered, with found false.
        const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
        if (read <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(read));
    }
    found = true;
    return text;
}
