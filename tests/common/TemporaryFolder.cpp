/*
 * Creates a uniquely named folder under the system temporary path with mkdtemp, which fills the
 * X's in place, and removes it recursively on destruction.
 */
#include "TemporaryFolder.h"

#include <stdexcept>
#include <stdlib.h>
#include <string>

TemporaryFolder::TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumivista-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    root = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
