#pragma once

#include <string>
#include <string_view>

// UTF-16 to UTF-8 and back. Empty input gives empty output; an invalid sequence (a lone
// surrogate, a stray or truncated UTF-8 byte) becomes U+FFFD rather than emptying the result.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);
