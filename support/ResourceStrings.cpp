#include "ResourceStrings.h"

#include "StringTable.h"

#include <algorithm>

std::u16string LoadResString(unsigned id) {
    const auto table = stringTable();
    const auto entry = std::lower_bound(
        table.begin(), table.end(), id,
        [](const StringTableEntry& candidate, unsigned wanted) { return candidate.id < wanted; });
    if (entry == table.end() || entry->id != id)
        return {};
    return std::u16string(entry->text);
}
