/*
 * Looks up strings by id in a table and fills in numbered placeholders.
 */
#include "ResourceStrings.h"

#include "StringTable.h"

#include <algorithm>

std::u16string LoadResString(unsigned id) {
    const auto table = stringTable();
    // The binary search needs the table sorted by ascending id; a missing id yields empty text.
    const auto entry = std::lower_bound(
        table.begin(), table.end(), id,
        [](const StringTableEntry& candidate, unsigned wanted) { return candidate.id < wanted; });
    if (entry == table.end() || entry->id != id)
        return {};
    return std::u16string(entry->text);
}

std::u16string FormatResString(unsigned id, std::initializer_list<std::u16string_view> arguments) {
    const std::u16string text = LoadResString(id);
    std::u16string formatted;
    formatted.reserve(text.size());
    // Text "%1 of %2" with the arguments {"a", "%1"} gives "a of %1": an argument is never
    // rescanned, and "%0", a trailing "%" or a number past the arguments is copied as written.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == u'%' && at + 1 < text.size() && text[at + 1] >= u'1' &&
            text[at + 1] <= u'9') {
            const auto index = static_cast<std::size_t>(text[at + 1] - u'1');
            if (index < arguments.size()) {
                formatted.append(*(arguments.begin() + index));
                ++at;
                continue;
            }
        }
        formatted.push_back(text[at]);
    }
    return formatted;
}
