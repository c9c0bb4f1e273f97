#pragma once

#include <filesystem>
#include <string_view>

// An XDG base folder: the variable's value when it is an absolute path (a relative one is not
// valid and counts as unset), else the fallback under the home folder, which is $HOME or, when
// that is unset or empty, the home folder in the user database.
// XdgBaseFolder("XDG_STATE_HOME", ".local/state"), for example.
std::filesystem::path XdgBaseFolder(const char* variable, std::string_view fallbackUnderHome);
