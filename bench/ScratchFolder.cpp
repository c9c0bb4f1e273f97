/*
 * Makes a uniquely named folder under the temporary folder and deletes its whole tree on
 * destruction.
 */
#include "ScratchFolder.h"

#include <cerrno>
#include <stdlib.h>
#include <string>
#include <system_error>

ScratchFolder::ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumivista-bench-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    folder = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error code is ignored so that the destructor never throws.
    std::filesystem::remove_all(folder, ignored);
}
