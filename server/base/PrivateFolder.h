#pragma once

#include <filesystem>
#include <string>

// Makes folder (0700) unless it is there, and makes sure it is a folder and not a link to one;
// false, with error saying why, when it cannot be had.
bool makePrivateFolder(const std::filesystem::path& folder, std::string& error);
