#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The arguments of lumivista-publish, taken apart. Options may stand anywhere before "--";
// the first operand names the command ("register" or "signin") or, being anything else, is
// the first file to publish.
struct CommandLine final {
    enum class Action { Publish, Register, SignIn, Help };

    Action action = Action::Publish;
    std::string account;
    std::string email;
    std::vector<std::string> files;
    // --trust: the SHA-256 fingerprint of a certificate to trust, as colon-separated hex pairs;
    // empty when not given.
    std::string trustedFingerprint;
    // --no-resume: every file goes in the multipart exchange, however large.
    bool resume = true;
    // Why the arguments were refused; empty when they were accepted.
    std::string error;

    // arguments: without the program name.
    static CommandLine parse(const std::vector<std::string>& arguments);
    // The --help text. It names the hive and the service address this run would use, so that
    // the user sees where the account lives rather than a rule for finding it.
    static std::string usage(const std::filesystem::path& hive, std::string_view serviceAddress);
};
