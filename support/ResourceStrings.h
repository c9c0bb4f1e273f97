#pragma once

#include <string>

// The text of a string-table entry (resources/StringIds.h); the empty text for a missing id.
std::u16string LoadResString(unsigned id);
