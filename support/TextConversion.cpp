#include "TextConversion.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

constexpr bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        const char32_t offset = codePoint - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
}

// The well-formed UTF-8 sequences restrict only the second byte beyond the usual continuation
// range: that is where overlong forms, encoded surrogates and values above U+10FFFF are ruled
// out. A lead byte that can start no well-formed sequence gets an empty range.
struct LeadByte {
    int continuations;
    std::uint8_t secondLow;
    std::uint8_t secondHigh;
};

constexpr LeadByte classify(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return {1, 0x80, 0xBF};
    if (lead == 0xE0)
        return {2, 0xA0, 0xBF};
    if (lead == 0xED)
        return {2, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {2, 0x80, 0xBF};
    if (lead == 0xF0)
        return {3, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {3, 0x80, 0xBF};
    if (lead == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

} // namespace

std::string WideToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            const char32_t codePoint =
                0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            appendUtf8(out, codePoint);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            // Only the lone surrogate is lost; whatever follows it is converted as usual.
            appendUtf8(out, replacementCharacter);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string Utf8ToWide(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const LeadByte kind = classify(lead);
        if (kind.continuations == 0) {
            out.push_back(static_cast<char16_t>(replacementCharacter));
            ++i;
            continue;
        }
        // Take continuation bytes as long as they can still extend a well-formed sequence.
        // When one cannot, the bytes taken so far form a maximal subpart and become a single
        // U+FFFD, and the offending byte is looked at afresh as the start of what follows.
        char32_t codePoint = lead & (0x3F >> kind.continuations);
        std::size_t next = i + 1;
        bool complete = true;
        for (int k = 0; k < kind.continuations; ++k, ++next) {
            const std::uint8_t low = k == 0 ? kind.secondLow : 0x80;
            const std::uint8_t high = k == 0 ? kind.secondHigh : 0xBF;
            if (next >= text.size()) {
                complete = false;
                break;
            }
            const auto byte = static_cast<std::uint8_t>(text[next]);
            if (byte < low || byte > high) {
                complete = false;
                break;
            }
            codePoint = (codePoint << 6) | (byte & 0x3F);
        }
        appendUtf16(out, complete ? codePoint : replacementCharacter);
        i = next;
    }
    return out;
}

bool HoldsControlCharacter(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char16_t unit) { return IsControlCharacter(unit); });
}

std::string TerminalSafeText(std::string_view utf8) {
    // Decoding first turns every invalid sequence into U+FFFD, so that a stray byte of a C1
    // control (0x9B is CSI on some terminals) cannot survive as raw bytes.
    std::u16string text = Utf8ToWide(utf8);
    for (char16_t& unit : text) {
        if (IsControlCharacter(unit))
            unit = static_cast<char16_t>(replacementCharacter);
    }
    return WideToUtf8(text);
}
