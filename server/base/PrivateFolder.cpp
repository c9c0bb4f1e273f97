/*
 * Creates the folder with mkdir, counting EEXIST as success, then lets lstat, which does not
 * follow links, refuse whatever there is not a real folder.
 */
#include "PrivateFolder.h"

#include <cerrno>
#include <sys/stat.h>

namespace fs = std::filesystem;

bool makePrivateFolder(const fs::path& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder.string();
        return false;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = folder.string() + " is not a folder";
        return false;
    }
    return true;
}
