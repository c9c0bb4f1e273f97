/*
 * Turns client-supplied text into forms fit for a page, a URL or a header, and reads single values
 * out of form bodies and Cookie headers. displayText walks the text one UTF-8 sequence at a time
 * with sequenceLength. It replaces bad bytes and control characters, and it spells out invisible
 * or directional characters by their code. htmlEscape and contentDisposition build on its output.
 * percentEncode works byte by byte, without regard to UTF-8. formField and cookieValue split their
 * input on '&' or ';' and stop at the first pair whose name matches.
 */
#include "WebText.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Tested by ranges rather than std::isalnum, so the locale has no say in what passes unescaped.
bool isUnreserved(unsigned char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '-' || character == '.' ||
           character == '_' || character == '~';
}

// The length of the well-formed UTF-8 sequence starting at `position` (RFC 3629 section 4:
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t position) {
    const auto byte = [&](std::size_t offset) {
        return static_cast<unsigned char>(text[position + offset]);
    };
    const unsigned char first = byte(0);
    if (first < 0x80)
        return 1;
    std::size_t length = 0;
    // low and high bound only the second byte. After E0, ED, F0 and F4 they narrow it, so that E0
    // 80 80, an overlong NUL, fails because 80 is below A0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms. F5 and above
    // would go past U+10FFFF.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. This check comes before any
    // continuation byte is read, so byte() never reads past the end: "\xE2\x82" leaves 2 bytes
    // where 3 are needed.
    if (text.size() - position < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t offset = 2; offset < length; ++offset) {
        if (byte(offset) < 0x80 || byte(offset) > 0xBF)
            return 0;
    }
    return length;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The characters that are invisible or turn the direction of the text around them (U+202E
// shows "gpj.exe" as "exe.jpg"): on a page they are shown by their code, as "[U+202E]".
bool invisibleOrDirectional(char32_t code) {
    return code == 0x061C || code == 0x00AD || (code >= 0x200B && code <= 0x200F) ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2060 && code <= 0x2069) ||
           code == 0xFEFF;
}

// The code point of a valid two- or three-byte sequence.
char32_t codeOf(std::string_view sequence) {
    // Only two- and three-byte sequences reach here, since every listed character is below
    // U+10000. For example, E2 80 AE gives (2 << 12) | (0 << 6) | 0x2E = 0x202E.
    if (sequence.size() == 2)
        return (static_cast<char32_t>(sequence[0] & 0x1F) << 6) | (sequence[1] & 0x3F);
    return (static_cast<char32_t>(sequence[0] & 0x0F) << 12) |
           (static_cast<char32_t>(sequence[1] & 0x3F) << 6) | (sequence[2] & 0x3F);
}

} // namespace

std::string displayText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t length = sequenceLength(text, position);
        const auto first = static_cast<unsigned char>(text[position]);
        // C1 controls are U+0080 to U+009F, encoded as C2 80 to C2 9F.
        const bool control =
            (length == 1 && (first < 0x20 || first == 0x7F)) ||
            (length == 2 && first == 0xC2 && static_cast<unsigned char>(text[position + 1]) < 0xA0);
        // A bad byte costs one replacement, and the scan resumes at the very next byte. So E2 82
        // 41 yields U+FFFD, U+FFFD, 'A': the E2 fails on 41, and 82 cannot start a sequence.
        if (length == 0 || control) {
            out += kReplacement;
            position += length == 0 ? 1 : length;
        } else if ((length == 2 || length == 3) &&
                   invisibleOrDirectional(codeOf(text.substr(position, length)))) {
            // Every listed code is below 0x10000, so the longest output, "[U+FEFF]" plus its
            // terminator, needs 9 bytes.
            char code[16];
            std::snprintf(code, sizeof code, "[U+%04X]",
                          static_cast<unsigned>(codeOf(text.substr(position, length))));
            out += code;
            position += length;
        } else {
            out.append(text.substr(position, length));
            position += length;
        }
    }
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    // Escaping runs over displayText's output, where a replaced byte is the three-byte U+FFFD and
    // never one of the five escaped characters.
    for (const char character : displayText(text)) {
        switch (character) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += character;
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (isUnreserved(byte)) {
            out += character;
        } else {
            out += '%';
            // The high nibble comes first, then the low one, so a space (0x20) becomes %20. Each
            // byte of a UTF-8 sequence is escaped on its own, so é (C3 A9) becomes %C3%A9.
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> formField(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        const std::size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        // The first pair whose decoded key equals name decides the result, even when its value
        // fails to decode; then the result is nullopt, and later pairs are never looked at.
        if (key && *key == name) {
            // A field written without '=', as in "a&b", counts as present with an empty value.
            if (equals == std::string_view::npos)
                return std::string();
            return percentDecode(pair.substr(equals + 1), true);
        }
    }
    return std::nullopt;
}

std::string cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        // Spaces and tabs around each pair, its name and its value are trimmed. Pairs without '='
        // are skipped, and the value is returned without decoding or quote removal.
        const std::string_view pair = trim(header.substr(0, end));
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && trim(pair.substr(0, equals)) == name)
            return std::string(trim(pair.substr(equals + 1)));
    }
    return {};
}

std::string contentDisposition(std::string_view type, std::string_view fileName) {
    // Both separators are cut, so "a\\b/c.txt" becomes "c.txt". A name left as "." or ".." becomes
    // empty and falls back to "download".
    const std::size_t slash = fileName.find_last_of("/\\");
    if (slash != std::string_view::npos)
        fileName.remove_prefix(slash + 1);
    if (fileName == "." || fileName == "..")
        fileName = {};
    std::string fallback;
    for (const char character : fileName) {
        const auto byte = static_cast<unsigned char>(character);
        // Control bytes, DEL, every byte of 0x80 or above, the quote, the backslash and the
        // percent sign each become one '_', so "é.jpg" gives "__.jpg".
        const bool plain = byte >= 0x20 && byte < 0x7F && character != '"' && character != '\\' &&
                           character != '%';
        fallback += plain ? character : '_';
    }
    if (fallback.empty())
        fallback = "download";
    std::string value = std::string(type) + "; filename=\"" + fallback + "\"";
    if (!fileName.empty())
        value += "; filename*=UTF-8''" + percentEncode(displayText(fileName));
    return value;
}
