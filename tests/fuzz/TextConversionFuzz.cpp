// UTF-8 and UTF-16 conversions on arbitrary bytes: valid text goes both ways unchanged, invalid
// text becomes valid text, and the terminal filter leaves no control character behind.
#include "FuzzCheck.h"
#include "TextConversion.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF), decoded independently of the code under test.
bool isValidUtf8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (index + length > text.size())
            return false;
        for (std::size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (byte & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        index += length;
    }
    return true;
}

bool isValidUtf16(std::u16string_view text) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char16_t unit = text[index];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (index + 1 == text.size() || text[index + 1] < 0xDC00 || text[index + 1] > 0xDFFF)
                return false;
            ++index;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The bytes as UTF-8.
    const std::u16string wide = Utf8ToWide(bytes);
    FUZZ_CHECK(isValidUtf16(wide));
    const std::string narrow = WideToUtf8(wide);
    FUZZ_CHECK(isValidUtf8(narrow));
    if (isValidUtf8(bytes))
        FUZZ_CHECK(narrow == bytes);
    FUZZ_CHECK(Utf8ToWide(narrow) == wide);

    // The same bytes as UTF-16 code units, little-endian.
    std::u16string units(size / 2, u'\0');
    for (std::size_t index = 0; index < units.size(); ++index)
        units[index] = static_cast<char16_t>(data[index * 2] | data[index * 2 + 1] << 8);
    const std::string encoded = WideToUtf8(units);
    FUZZ_CHECK(isValidUtf8(encoded));
    const std::u16string decoded = Utf8ToWide(encoded);
    // A lone surrogate becomes U+FFFD in place, so the length in units never changes.
    FUZZ_CHECK(decoded.size() == units.size());
    if (isValidUtf16(units))
        FUZZ_CHECK(decoded == units);

    const std::string safe = TerminalSafeText(bytes);
    FUZZ_CHECK(isValidUtf8(safe));
    for (const char16_t unit : Utf8ToWide(safe))
        FUZZ_CHECK(unit >= 0x20 && (unit < 0x7F || unit > 0x9F));
    return 0;
}
