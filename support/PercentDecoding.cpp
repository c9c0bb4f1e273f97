/*
 * Decodes URL percent escapes, and the whole call fails on one broken escape.
 */
#include "PercentDecoding.h"

int hexValue(char character) {
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size(); ++position) {
        const char character = text[position];
        if (character == '%') {
            // Fewer than two characters after the "%" fail, as in "ab%4".
            if (text.size() - position < 3)
                return std::nullopt;
            const int high = hexValue(text[position + 1]);
            const int low = hexValue(text[position + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%2B" gives "+" even with plusIsSpace, because only a literal "+" becomes a space.
            out += static_cast<char>(high << 4 | low);
            // Skips the two digits; the loop's own increment then passes the "%".
            position += 2;
        } else if (character == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += character;
        }
    }
    return out;
}
