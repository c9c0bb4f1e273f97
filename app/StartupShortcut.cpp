#include "StartupShortcut.h"

#include "InstallLocation.h"
#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view entryName = "Lumivista";
constexpr std::string_view startupSwitch = "-startup";
constexpr std::string_view entryExtension = ".desktop";
// The command line and the entry's path each stay below this many characters.
constexpr std::size_t pathLimit = 260;

// Characters as the program counts them elsewhere: UTF-16 units, an invalid byte as one.
std::size_t characterCount(std::string_view utf8) {
    return Utf8ToWide(utf8).size();
}

bool isValidUtf8(std::string_view text) {
    return WideToUtf8(Utf8ToWide(text)) == text;
}

bool holdsControlCharacter(std::string_view utf8) {
    return HoldsControlCharacter(Utf8ToWide(utf8));
}

// A desktop entry's value of type string: backslashes doubled. The values written here hold no
// other character that needs an escape, control characters having been refused.
std::string escapeStringValue(std::string_view text) {
    std::string escaped;
    for (const char character : text) {
        if (character == '\\')
            escaped += "\\\\";
        else
            escaped += character;
    }
    return escaped;
}

// The Exec key is quoted as a command line first, then the whole value is escaped as a string
// value; so a backslash in the path ends up as four. Percent signs start field codes, which
// have no place in a program path: a literal one is written twice.
std::string desktopEntryExec(std::string_view target, std::string_view arguments) {
    std::string command = "\"";
    for (const char character : target) {
        if (character == '"' || character == '`' || character == '$' || character == '\\')
            command += '\\';
        command += character;
    }
    command += '"';
    if (!arguments.empty()) {
        command += ' ';
        command += arguments;
    }
    std::string exec;
    for (const char character : command) {
        if (character == '%')
            exec += "%%";
        else
            exec += character;
    }
    return escapeStringValue(exec);
}

std::string desktopEntry(std::string_view target, std::string_view arguments) {
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Version=1.5\n";
    entry += "Name=" + escapeStringValue(WideToUtf8(LoadResString(IDS_APP_TITLE))) + "\n";
    entry +=
        "Comment=" + escapeStringValue(WideToUtf8(LoadResString(IDS_AUTOSTART_COMMENT))) + "\n";
    entry += "Icon=lumivista\n";
    entry += "Exec=" + desktopEntryExec(target, arguments) + "\n";
    entry += "TryExec=" + escapeStringValue(target) + "\n";
    entry += "Terminal=false\n";
    return entry;
}

// Creates the folder and whatever is missing above it, private to the user (0700), as XDG
// base directories are meant to be.
bool makeFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        return true;
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder && !parent.empty() && !makeFolder(parent))
        return false;
    if (::mkdir(folder.c_str(), 0700) == 0)
        return true;
    return errno == EEXIST && std::filesystem::is_directory(folder, error);
}

bool writeAll(int descriptor, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(descriptor, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The entry is written beside the old one and renamed over it, so that a desktop starting up
// meanwhile reads either the old entry or the new one, and a write that fails (a full disk)
// leaves the old one in place. The temporary name does not end in ".desktop": nothing takes
// it for an entry. rename(2) replaces a symbolic link by the entry, never the file it names.
bool writeEntry(const std::filesystem::path& link, std::string_view content) {
    std::filesystem::path temporaryName = link.parent_path() / ".";
    temporaryName += link.filename();
    temporaryName += ".XXXXXX";
    std::string temporary = temporaryName.native();
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // mkostemp makes the file 0600; an entry is as readable as any other of the user's.
    const bool written = ::fchmod(descriptor, 0644) == 0 && writeAll(descriptor, content) &&
                         ::fsync(descriptor) == 0;
    if (::close(descriptor) != 0 || !written || ::rename(temporary.c_str(), link.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself lasts once the folder is on disk.
    const int folder = ::open(link.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace

std::string StartupShortcutOptions::installedProgramPath() {
    return installedProgram;
}

std::filesystem::path defaultAutostartFolder() {
    // A relative XDG_CONFIG_HOME is not valid and counts as unset, as for every XDG folder.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/')
        return std::filesystem::path(configHome) / "autostart";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return {};
    return std::filesystem::path(home) / ".config" / "autostart";
}

bool UpdateStartupShortcut(bool enable) {
    return UpdateStartupShortcut(enable, StartupShortcutOptions{});
}

bool UpdateStartupShortcut(bool enable, const StartupShortcutOptions& options) {
    const std::filesystem::path folder =
        options.autostartFolder.empty() ? defaultAutostartFolder() : options.autostartFolder;
    if (folder.empty())
        return false;
    if (enable)
        return MakeShortcut(options.programPath, startupSwitch, folder, entryName);
    // Whether there was an entry to remove makes no difference to the caller.
    std::filesystem::path link = folder / entryName;
    link += entryExtension;
    ::unlink(link.c_str());
    return false;
}

bool MakeShortcut(std::string_view target, std::string_view arguments,
                  const std::filesystem::path& folder, std::string_view name) {
    std::string command = "\"" + std::string(target) + "\"";
    if (!arguments.empty())
        command += " " + std::string(arguments);
    std::filesystem::path link = folder / name;
    link += entryExtension;
    if (characterCount(command) >= pathLimit || characterCount(link.native()) >= pathLimit)
        return false;
    if (target.empty() || target.front() != '/' || !isValidUtf8(target) ||
        holdsControlCharacter(target) || !isValidUtf8(arguments) ||
        holdsControlCharacter(arguments))
        return false;
    if (!makeFolder(folder))
        return false;
    return writeEntry(link, desktopEntry(target, arguments));
}
