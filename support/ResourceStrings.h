#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The text of a string-table entry (resources/StringIds.h); the empty text for a missing id.
std::u16string LoadResString(unsigned id);

// The text of an entry with %1 to %9 replaced by the arguments, in one pass, so that an
// argument that holds "%2" itself stays as it is. A number without an argument is left as it is.
std::u16string FormatResString(unsigned id, std::initializer_list<std::u16string_view> arguments);
