/*
 * Appends name to folder, inserting a slash unless folder already ends with one.
 */
#include "JoinPath.h"

std::string JoinPath(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}
