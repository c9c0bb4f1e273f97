/*
 * Checks PasswordInput::read in two settings. With a pipe as input it writes no prompt, returns
 * the first line without its line end, and leaves later input unread. With a pseudo-terminal it
 * prompts, does not echo what is typed, and restores the terminal settings afterwards. Descriptor
 * closes every file descriptor the tests open, and the terminal test runs the read on a second
 * thread while this thread types through the master side.
 */
#include "PasswordInput.h"

#include "PublishTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Owns one file descriptor and closes it once; copying is deleted, so no two owners can close the
// same number.
class Descriptor final {
public:
    explicit Descriptor(int descriptor = -1) : descriptor(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor; }
    // Closes the current descriptor if it holds one, then takes the replacement; -1 means it holds
    // none.
    void reset(int replacement = -1) {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = replacement;
    }

private:
    int descriptor = -1;
};

// Reads until read returns 0 (end of file) or -1. It ends only after every write end of the pipe
// has been closed.
std::string drain(int descriptor) {
    std::string text;
    char buffer[256];
    ssize_t count = 0;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

// password is nullopt where read must refuse the input.
struct PipeCase {
    const char* name;
    std::string input;
    std::optional<std::string> password;
    // What a later reader of the input still finds there.
    std::string left;
};

// Test names and failure messages show the case by its name.
void PrintTo(const PipeCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class PasswordFromPipe : public testing::TestWithParam<PipeCase> {};

TEST_P(PasswordFromPipe, TakesTheFirstLineWithoutItsEnd) {
    const PipeCase& expected = GetParam();
    int inputEnds[2];
    int promptEnds[2];
    ASSERT_EQ(::pipe(inputEnds), 0);
    ASSERT_EQ(::pipe(promptEnds), 0);
    Descriptor inputReader(inputEnds[0]);
    Descriptor inputWriter(inputEnds[1]);
    Descriptor promptReader(promptEnds[0]);
    Descriptor promptWriter(promptEnds[1]);
    ASSERT_EQ(::write(inputWriter.get(), expected.input.data(), expected.input.size()),
              static_cast<ssize_t>(expected.input.size()));
    // Closing the writer now lets the reader see end of file right after the input, which the
    // NoLineEnd and Empty cases depend on.
    inputWriter.reset();

    EXPECT_EQ(PasswordInput(inputReader.get(), promptWriter.get()).read(), expected.password);
    // The prompt pipe's only writer has to be closed first, or drain would block forever.
    promptWriter.reset();
    EXPECT_EQ(drain(promptReader.get()), "") << "no prompt when the input is no terminal";
    // Shows that read took no more than its line, for example "second\n" stays after "first\n".
    EXPECT_EQ(drain(inputReader.get()), expected.left);
}

// Both CR and LF are stripped, while blanks inside the line are kept. A line of exactly
// maximumLength is accepted and one character more gives nullopt. The overlong line is still read
// to its end, since nothing is left afterwards.
const PipeCase pipeCases[] = {
    {"LineFeed", "secret\n", "secret", ""},
    {"CarriageReturnLineFeed", "secret\r\n", "secret", ""},
    {"NoLineEnd", "secret", "secret", ""},
    {"Empty", "", "", ""},
    {"EmptyLine", "\n", "", ""},
    {"BlanksStay", "  pass word \n", "  pass word ", ""},
    {"OnlyTheFirstLine", "first\nsecond\n", "first", "second\n"},
    {"LongestLine", std::string(PasswordInput::maximumLength, 'x') + "\r\n",
     std::string(PasswordInput::maximumLength, 'x'), ""},
    {"TooLong", std::string(PasswordInput::maximumLength + 1, 'x') + "\n", std::nullopt, ""},
};

INSTANTIATE_TEST_SUITE_P(Input, PasswordFromPipe, testing::ValuesIn(pipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal: what the test writes to the master side arrives as typed at the
// terminal, and what is written to the terminal (echo included) comes out of the master.
struct PseudoTerminal {
    // If any step fails, terminal stays at -1, which the test checks before using it.
    PseudoTerminal() {
        master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
            return;
        const char* name = ::ptsname(master.get());
        if (name)
            terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    }

    Descriptor master;
    Descriptor terminal;
};

struct TerminalCase {
    const char* name;
    std::string typed;
    std::string password;
};

// Test names and failure messages show the case by its name.
void PrintTo(const TerminalCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class PasswordFromTerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(PasswordFromTerminal, PromptsWithoutEchoAndRestoresTheTerminal) {
    const TerminalCase& expected = GetParam();
    PseudoTerminal pty;
    ASSERT_GE(pty.terminal.get(), 0) << "no pseudo-terminal";
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.terminal.get(), &before), 0);
    // Echo must be on beforehand, so that comparing the flags afterwards shows whether read
    // restored them.
    ASSERT_TRUE(before.c_lflag & ECHO) << "a new terminal echoes";

    // read blocks until input arrives, so it runs on a second thread while this one plays the user
    // through the master side.
    auto reading = std::async(std::launch::async, [&pty] {
        return PasswordInput(pty.terminal.get(), pty.terminal.get()).read();
    });
    bool prompted = false;
    // Typing starts only after the prompt appears, so nothing is typed before read has had the
    // chance to change the terminal settings.
    readUntil(pty.master.get(), "Password: ", prompted);
    ASSERT_TRUE(prompted);
    ASSERT_EQ(::write(pty.master.get(), expected.typed.data(), expected.typed.size()),
              static_cast<ssize_t>(expected.typed.size()));

    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Hanging up ends the read, so that the test fails rather than hangs.
        pty.master.reset();
        FAIL() << "the read did not end";
    }
    EXPECT_EQ(reading.get(), expected.password);

    // Everything the terminal showed after the prompt, up to a mark written after the read:
    // an echo of the password would sit in between.
    const std::string mark = "<end>";
    ASSERT_EQ(::write(pty.terminal.get(), mark.data(), mark.size()),
              static_cast<ssize_t>(mark.size()));
    bool marked = false;
    const std::string shown = readUntil(pty.master.get(), mark, marked);
    ASSERT_TRUE(marked);
    EXPECT_EQ(shown, "\r\n" + mark) << "only the line end the reader adds";

    termios after{};
    ASSERT_EQ(::tcgetattr(pty.terminal.get(), &after), 0);
    // Only the local-mode flags are compared; these include ECHO.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// "\x04" is the terminal's default end-of-file character; ending input without a line gives an
// empty password, not a refusal.
const TerminalCase terminalCases[] = {
    {"Typed", "hunter2\n", "hunter2"},
    {"EndOfInput", "\x04", ""},
};

INSTANTIATE_TEST_SUITE_P(Input, PasswordFromTerminal, testing::ValuesIn(terminalCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
