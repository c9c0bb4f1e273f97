/*
 * Picks an XDG base folder: the variable when absolute, else the fallback under home.
 */
#include "XdgFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::filesystem::path XdgBaseFolder(const char* variable, std::string_view fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/')
        return value;
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; with no user entry, root stands in.
    if (!home || home[0] == '\0') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry ? entry->pw_dir : "/";
    }
    return std::filesystem::path(home) / fallbackUnderHome;
}
