/*
 * Turns the program's arguments into a CommandLine and builds its help text. parse makes one pass
 * that sorts each argument into an option or an operand, keeping only the first unknown option and
 * the first bad --trust, then decides in a fixed order: help, unknown option, option error, no
 * operands, and finally the command. Options count only before the first "--"; after it every
 * argument is an operand. usage writes in the hive path and service address it is given.
 */
#include "CommandLine.h"

#include "CertificateDetails.h"

namespace {

// "-x" and "--x" are options; "-" alone and "" are not.
bool isOption(std::string_view argument) {
    // A lone "-" is an operand, as it is for most tools.
    return argument.size() > 1 && argument.front() == '-';
}

} // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
    CommandLine line;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    bool helpWanted = false;
    std::string unknownOption;
    std::string optionError;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // Only the first "--" ends options; any later "--" becomes an operand.
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "--trust" || argument.starts_with("--trust="))) {
            std::string value;
            // "--trust=" is 8 characters, so "--trust=ab" yields "ab". A bare --trust consumes the
            // next argument, even one that begins with '-'; as the last argument it leaves value
            // empty.
            if (argument != "--trust")
                value = argument.substr(8);
            else if (index + 1 < arguments.size())
                value = arguments[++index];
            line.trustedFingerprint = http::normalizedFingerprint(value);
            // Only the first error is kept and never cleared: "--trust=zz --trust=VALID" stores
            // the valid fingerprint yet is still refused.
            if (line.trustedFingerprint.empty() && optionError.empty())
                optionError = "--trust takes a SHA-256 fingerprint (64 hex digits, colons "
                              "allowed)";
        } else if (!optionsEnded && argument == "--no-resume") {
            line.resume = false;
        } else if (!optionsEnded && isOption(argument)) {
            // Help is only noted here; an unknown option after -h is not reported.
            if (argument == "-h" || argument == "--help")
                helpWanted = true;
            else if (unknownOption.empty())
                unknownOption = argument;
        } else {
            operands.push_back(argument);
        }
    }

    // Asking for help wins over everything else on the line: it is what the user needs when
    // unsure how to write the rest.
    if (helpWanted) {
        // Returned before the operands are examined, so files, account and email stay empty even
        // when given.
        line.action = Action::Help;
        return line;
    }
    if (!unknownOption.empty()) {
        line.error = "unknown option: " + unknownOption;
        return line;
    }
    if (!optionError.empty()) {
        line.error = optionError;
        return line;
    }
    if (operands.empty()) {
        line.error = "no command and no file given";
        return line;
    }

    const std::string& command = operands.front();
    // Only the first operand is a command, and operands after "--" count too: "-- register a b"
    // registers, while "a register" publishes two files.
    if (command == "register") {
        // Exactly three operands: the command, ACCOUNT and EMAIL.
        if (operands.size() != 3) {
            line.error = "register takes an account name and an e-mail address";
            return line;
        }
        line.action = Action::Register;
        line.account = operands[1];
        line.email = operands[2];
    } else if (command == "signin") {
        if (operands.size() != 2) {
            line.error = "signin takes an account name";
            return line;
        }
        line.action = Action::SignIn;
        line.account = operands[1];
    } else {
        // The command word itself is the first file, so the whole operand list moves into files.
        line.action = Action::Publish;
        line.files = std::move(operands);
    }
    return line;
}

std::string CommandLine::usage(const std::filesystem::path& hive, std::string_view serviceAddress) {
    std::string text;
    text.append("Usage:\n"
                "  lumivista-publish register ACCOUNT EMAIL   create an account on the service\n"
                "  lumivista-publish signin ACCOUNT           sign in to an existing account\n"
                "  lumivista-publish [--] FILE...             publish the files, one by one\n"
                "  lumivista-publish --help                   show this text\n"
                "  --trust SHA256 before the command or the files: trust the https service's\n"
                "  certificate with that fingerprint (stored, as a yes on the terminal is)\n"
                "  --no-resume before the command or the files: send every file in one\n"
                "  request, as to a service without resumable uploads\n"
                "\n"
                "register and signin ask for the password on the terminal without showing it;\n"
                "when standard input is not a terminal, its first line is the password. The\n"
                "password is never taken from the command line.\n"
                "\n"
                "Files are published in the order given, each reported on a line of its own.\n"
                "A file that cannot be read is reported and the next one goes. When the service\n"
                "cannot be reached (or does not answer in time, or drops the connection), or\n"
                "refuses the account (which removes the stored account), the files after that\n"
                "one are not attempted. To publish a file named register or signin, give it\n"
                "with a folder: ./register\n"
                "\n"
                "Files of 8 MiB and more go to a service that offers resumable uploads in\n"
                "pieces of 8 MiB. When the connection is lost, the file goes on from where the\n"
                "service holds it, after 1, 2 and 4 seconds (started over after each piece that\n"
                "got through) before the service counts as unreachable.\n"
                "\n"
                "An https service's certificate must chain to an authority the system trusts\n"
                "(or one in LUMIVISTA_CA_FILE) and name the host. Otherwise its details are\n"
                "shown and, on a terminal, you are asked whether to trust it; without a\n"
                "terminal it is refused (exit status 1) unless --trust names it.\n"
                "\n"
                "The account is stored in\n  ");
    // The path as the platform writes it, so the user sees the exact place the account is stored.
    text.append(hive.string());
    text.append("\nthe same place the desktop program keeps it, so an account registered by\n"
                "either is used by both.\n"
                "\n"
                "Service address: ");
    // Shown as given; nothing here checks whether the address is well formed.
    text.append(serviceAddress);
    text.append("\n  (the built-in one, or the environment variable LUMIVISTA_SERVICE when set:\n"
                "  [https://]host[:port][/path])\n"
                "\n"
                "Exit status:\n"
                "  0  done: the account is stored, or every file was published\n"
                "  1  the service refused or could not be reached, some file was not\n"
                "     published, or the settings file could not be read\n"
                "  2  nothing was tried: bad arguments or input, a malformed service address,\n"
                "     or no stored account\n");
    return text;
}
