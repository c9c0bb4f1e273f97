#pragma once

#include <optional>
#include <string>
#include <string_view>

// %XX sequences decoded to their bytes; with plusIsSpace (form bodies), "+" is a space. Nothing
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// The value of a hexadecimal digit, or -1 for any other character.
int hexValue(char character);
