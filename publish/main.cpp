#include "CommandLine.h"
#include "PasswordInput.h"
#include "Publisher.h"
#include "ServiceAddress.h"
#include "SettingsStore.h"
#include "TextConversion.h"

#include <algorithm>
#include <iostream>
#include <unistd.h>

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
