/*
 * Checks CommandLine::parse with parameterised tables. Each accepted case gives an argument list
 * without the program name, together with the CommandLine expected from it. The expected values
 * are built by small helpers that start from a default CommandLine and change only the fields that
 * case needs. Each refused case needs only a fragment that must appear somewhere in the resulting
 * error text.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Action = CommandLine::Action;

// One accepted argument list, the case name used in test names, and the full expected result.
struct AcceptedCase {
    const char* name;
    std::vector<std::string> arguments;
    CommandLine expected;
};

// Test names and failure messages show the case by its name.
void PrintTo(const AcceptedCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

// Starts from a default CommandLine, so trustedFingerprint and resume keep their defaults unless
// trusting or withoutResuming changes them.
CommandLine accepted(Action action, std::string account = "", std::string email = "",
                     std::vector<std::string> files = {}) {
    CommandLine line;
    line.action = action;
    line.account = std::move(account);
    line.email = std::move(email);
    line.files = std::move(files);
    return line;
}

CommandLine help() {
    return accepted(Action::Help);
}

CommandLine publish(std::vector<std::string> files) {
    return accepted(Action::Publish, "", "", std::move(files));
}

class CommandLineAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(CommandLineAccepts, TakesTheArgumentsApart) {
    const CommandLine& expected = GetParam().expected;
    const CommandLine line = CommandLine::parse(GetParam().arguments);
    // An empty error marks the arguments as accepted; every field below is then compared.
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.action, expected.action);
    EXPECT_EQ(line.account, expected.account);
    EXPECT_EQ(line.email, expected.email);
    EXPECT_EQ(line.files, expected.files);
    EXPECT_EQ(line.trustedFingerprint, expected.trustedFingerprint);
    EXPECT_EQ(line.resume, expected.resume);
}

// The fingerprint as the certificate's details show it, and as a user may type it.
const std::string fingerprint =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:"
    "E8:F9";
// The same 32 bytes written as 64 lowercase hex digits with no colons. TrustBeforeTheFiles expects
// parse to store it in the colon form above, so "0a1b…" becomes "0A:1B:…".
const std::string typedFingerprint =
    "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

CommandLine trusting(CommandLine line) {
    line.trustedFingerprint = fingerprint;
    return line;
}

CommandLine withoutResuming(CommandLine line) {
    line.resume = false;
    return line;
}

// The rules these cases fix: help wins wherever it appears before "--", even over an unknown
// option. "--" ends option parsing, a lone "-" is a file, and a command word is recognised only
// when it matches exactly, as "./register" shows. --trust and --no-resume count as options even
// among the files.
const AcceptedCase acceptedCases[] = {
    {"LongHelp", {"--help"}, help()},
    {"ShortHelp", {"-h"}, help()},
    {"HelpAmongFiles", {"a.jpg", "--help", "b.jpg"}, help()},
    {"HelpWinsOverUnknownOption", {"--verbose", "-h"}, help()},
    {"Register",
     {"register", "anna", "anna@example.org"},
     accepted(Action::Register, "anna", "anna@example.org")},
    {"SignIn", {"signin", "anna"}, accepted(Action::SignIn, "anna")},
    {"AccountStartingWithDash", {"signin", "--", "-anna"}, accepted(Action::SignIn, "-anna")},
    {"Files", {"b.jpg", "a.mp4"}, publish({"b.jpg", "a.mp4"})},
    {"DashDashEndsOptions", {"--", "-odd.jpg", "--help"}, publish({"-odd.jpg", "--help"})},
    {"LoneDashIsAFile", {"-"}, publish({"-"})},
    {"CommandWordWithAFolderIsAFile", {"./register"}, publish({"./register"})},
    {"TrustBeforeTheCommand",
     {"--trust", fingerprint, "register", "anna", "anna@example.org"},
     trusting(accepted(Action::Register, "anna", "anna@example.org"))},
    {"TrustBeforeTheFiles", {"--trust", typedFingerprint, "a.jpg"}, trusting(publish({"a.jpg"}))},
    {"TrustWithEquals", {"--trust=" + fingerprint, "a.jpg"}, trusting(publish({"a.jpg"}))},
    {"TrustAfterDashDashIsAFile", {"--", "--trust", "a.jpg"}, publish({"--trust", "a.jpg"})},
    {"NoResumeBeforeTheFiles", {"--no-resume", "a.mp4"}, withoutResuming(publish({"a.mp4"}))},
    {"NoResumeAmongTheFiles",
     {"a.mp4", "--no-resume", "b.mp4"},
     withoutResuming(publish({"a.mp4", "b.mp4"}))},
    {"NoResumeAfterDashDashIsAFile", {"--", "--no-resume"}, publish({"--no-resume"})},
};

// gtest only accepts parameter names made of letters, digits and underscores, so every case name
// above has to stay in that form and be unique.
INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineAccepts, testing::ValuesIn(acceptedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One refused argument list and the fragment its error must contain.
struct RefusedCase {
    const char* name;
    std::vector<std::string> arguments;
    // What the refusal must mention.
    std::string mentions;
};

void PrintTo(const RefusedCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class CommandLineRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(CommandLineRefuses, SaysWhy) {
    const CommandLine line = CommandLine::parse(GetParam().arguments);
    // find returns npos when the fragment is missing; the full error is streamed out to make the
    // failure readable.
    EXPECT_NE(line.error.find(GetParam().mentions), std::string::npos) << line.error;
}

// Too many arguments for a command give the same message as too few. An option that takes no value
// is refused when given one ("--help=all"). --trust is refused when it is last, too short, not
// hex, or empty after "=".
const RefusedCase refusedCases[] = {
    {"NoArguments", {}, "no command"},
    {"OnlyDashDash", {"--"}, "no command"},
    {"RegisterWithoutEmail", {"register", "anna"}, "e-mail"},
    {"RegisterWithExtraArgument", {"register", "anna", "a@example.org", "x"}, "e-mail"},
    {"SignInWithoutAccount", {"signin"}, "account name"},
    {"SignInWithPassword", {"signin", "anna", "secret"}, "account name"},
    {"UnknownLongOption", {"--verbose", "a.jpg"}, "unknown option: --verbose"},
    {"UnknownShortOptionAfterFiles", {"a.jpg", "-x"}, "unknown option: -x"},
    {"OptionWithValue", {"--help=all"}, "unknown option: --help=all"},
    {"TrustWithoutFingerprint", {"a.jpg", "--trust"}, "--trust takes a SHA-256 fingerprint"},
    {"TrustWithShortFingerprint", {"--trust", "0A:1B", "a.jpg"}, "--trust takes"},
    {"TrustWithNonHex", {"--trust", std::string(64, 'g'), "a.jpg"}, "--trust takes"},
    {"TrustWithEmptyValue", {"--trust=", "a.jpg"}, "--trust takes"},
};

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineRefuses, testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
