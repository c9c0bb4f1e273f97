#pragma once

#include <string>
#include <string_view>

// UTF-16 to UTF-8 and back. Empty input gives empty output; an invalid sequence (a lone
// surrogate, a stray or truncated UTF-8 byte) becomes U+FFFD rather than emptying the result.
std::string WideToUtf8(std::u16string_view text);
std::u16string Utf8ToWide(std::string_view text);

// C0 controls, DEL and C1 controls: the characters that break a line or steer a terminal, and
// that have no place in a name, a value sent to the service or a line shown to the user.
constexpr bool IsControlCharacter(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}
bool HoldsControlCharacter(std::u16string_view text);

// Text that is safe to write to a terminal: UTF-8 with every control character (C0, DEL and
// C1) and every invalid sequence replaced by U+FFFD, so that a name or a service's message
// cannot move the cursor, retitle the window or clear the screen. Printable text, UTF-8
// included, passes unchanged.
std::string TerminalSafeText(std::string_view utf8);
