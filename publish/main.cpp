#include "CommandLine.h"
#include "PasswordInput.h"
#include "Publisher.h"
#include "ServiceAddress.h"
#include "SettingsStore.h"
#include "TextConversion.h"

#include <algorithm>
#include <iostream>
#include <unistd.h>

namespace {

// Asks on the terminal; only a typed "y" or "yes" trusts the certificate.
bool askTrustOnTerminal() {
    std::cerr << "Trust this certificate for this service? [y/N] ";
    std::string answer;
    char character = 0;
    // One short line at most, read byte by byte so that nothing after it is taken from the
    // terminal.
    while (answer.size() < 16 && ::read(STDIN_FILENO, &character, 1) == 1 && character != '\n')
        answer += character;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

} // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    const CommandLine commandLine = CommandLine::parse(arguments);
    const std::filesystem::path hive = SettingsStore::defaultHivePath();
    const std::string serviceAddress = WideToUtf8(defaultServiceHost());

    if (!commandLine.error.empty()) {
        // One line that names the mistake: the whole help would bury it.
        std::cerr << "lumivista-publish: " << commandLine.error
                  << " (see lumivista-publish --help)\n";
        return static_cast<int>(ExitCode::Usage);
    }
    if (commandLine.action == CommandLine::Action::Help) {
        std::cout << CommandLine::usage(hive, serviceAddress);
        return static_cast<int>(ExitCode::Success);
    }

    Publisher::Options options;
    options.showProgress = ::isatty(STDERR_FILENO) != 0;
    options.trustedFingerprint = commandLine.trustedFingerprint;
    options.resumable = commandLine.resume;
    if (::isatty(STDIN_FILENO) != 0 && ::isatty(STDERR_FILENO) != 0)
        options.askTrust = askTrustOnTerminal;
    Publisher publisher(hive, serviceAddress, std::cout, std::cerr, options);

    ExitCode exitCode = ExitCode::Success;
    if (commandLine.action == CommandLine::Action::Publish) {
        exitCode = publisher.publishFiles(commandLine.files);
    } else {
        const PasswordInput passwordInput(STDIN_FILENO, STDERR_FILENO);
        // std::cerr is unbuffered, so the prompt written to its descriptor cannot overtake
        // anything the publisher has written before it.
        exitCode = publisher.registerAccount(commandLine.action == CommandLine::Action::Register,
                                             commandLine.account, commandLine.email,
                                             [&passwordInput] { return passwordInput.read(); });
    }
    std::cout.flush();
    return static_cast<int>(exitCode);
}
