#pragma once

#include <span>
#include <string_view>

struct StringTableEntry {
    unsigned id;
    std::u16string_view text;
};

// The program's string table, ordered by id.
std::span<const StringTableEntry> stringTable();
