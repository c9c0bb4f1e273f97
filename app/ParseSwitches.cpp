/*
 * Splits a command line at each '-' or '/' into trimmed pieces and keeps the non-empty ones, each
 * once, in a set.
 */
#include "ParseSwitches.h"

namespace {

constexpr std::u16string_view switchStarts = u"-/";
constexpr std::u16string_view blanks = u" \t";

std::u16string_view trimBlanks(std::u16string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::u16string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

} // namespace

bool ParseSwitches(std::u16string_view commandLine, std::set<std::u16string>& switches) {
    switches.clear();
    auto position = commandLine.find_first_of(switchStarts);
    while (position != std::u16string_view::npos) {
        const auto next = commandLine.find_first_of(switchStarts, position + 1);
        const auto end = next == std::u16string_view::npos ? commandLine.size() : next;
        // For "x -a /b ", starts at 2 and 5 give "a " then "b " (to the end), trimmed to "a" and
        // "b".
        const auto token = trimBlanks(commandLine.substr(position + 1, end - position - 1));
        // A lone '-' or two starts in a row ("--x") give an empty piece, which is skipped.
        if (!token.empty())
            switches.emplace(token);
        position = next;
    }
    return !switches.empty();
}
