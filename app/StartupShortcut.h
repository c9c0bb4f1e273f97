#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Start at login: an XDG autostart desktop entry, Lumivista.desktop, that starts the installed
// program with the switch "-startup" (which brings it up minimised). Its TryExec names the
// installed program, so that a desktop skips the entry while the program is not installed.
//
// Where the entry lives and which program it starts; the defaults are the real ones.
struct StartupShortcutOptions {
    // The program the entry starts: an absolute path in UTF-8 without control characters.
    std::string programPath = installedProgramPath();
    // Empty: ${XDG_CONFIG_HOME:-$HOME/.config}/autostart.
    std::filesystem::path autostartFolder;

    // Where the build installs the program (the install prefix chosen at build time).
    static std::string installedProgramPath();
};

// With enable, writes the entry (replacing any earlier one) and returns whether it was written;
// without, removes it and returns false. False whenever the autostart folder cannot be found.
bool UpdateStartupShortcut(bool enable);
bool UpdateStartupShortcut(bool enable, const StartupShortcutOptions& options);

// Writes folder/name.desktop starting target (quoted) followed by a blank and arguments when
// there are any; creates the folder when missing. The earlier entry is replaced as a whole, so
// that a failed write leaves it in place. False, and nothing written, when the command line or
// the entry's path would be 260 characters or longer, or the target is no absolute UTF-8 path
// without control characters.
bool MakeShortcut(std::string_view target, std::string_view arguments,
                  const std::filesystem::path& folder, std::string_view name);

// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart; empty when neither variable gives a folder.
std::filesystem::path defaultAutostartFolder();
