#pragma once

#include <string>

// Looking for what a program printed or a service answered.

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text after `before` up to the next `end`, or "" when `before` is not there.
inline std::string textAfter(const std::string& text, const std::string& before, char end) {
    const std::size_t at = text.find(before);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + before.size();
    return text.substr(from, text.find(end, from) - from);
}
