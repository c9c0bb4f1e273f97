/*
 * Checks names offered for new accounts and reduces a name to a skeleton under which names that
 * look alike compare equal. refusalOfNewName walks the UTF-8 once, counting characters, refusing
 * bad encoding and control characters and noting invisible ones, then returns the message to show
 * or nothing. skeletonOf converts the name to UTF-16, folds its case, asks ICU's spoof checker for
 * the skeleton and converts that back to UTF-8; any failure along the way gives an empty string.
 * Each ICU conversion is called twice, first without a buffer to learn the length, then to fill
 * it.
 */
#include "AccountName.h"

#include <memory>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace {

// One checker for the process: configured once, it may be used from several threads.
const USpoofChecker* checker() {
    // Built on first use, once even under concurrent calls; if ICU cannot open a checker the
    // pointer stays null and every skeleton comes out empty.
    static const std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> made = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        if (U_FAILURE(status)) {
            uspoof_close(opened);
            opened = nullptr;
        }
        return std::unique_ptr<USpoofChecker, decltype(&uspoof_close)>(opened, &uspoof_close);
    }();
    return made.get();
}

std::optional<std::u16string> utf16Of(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()),
                  &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    std::u16string wide(static_cast<std::size_t>(length), u'\0');
    // ICU calls return at once when handed a status that already holds an error, so the overflow
    // error of the sizing call must be cleared first.
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), length, nullptr, text.data(), static_cast<std::int32_t>(text.size()),
                  &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return wide;
}

// Calls `fill(buffer, capacity, status)` once to learn the length and once to fill it.
template <typename Fill> std::optional<std::u16string> filled(Fill fill) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = fill(nullptr, 0, status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    std::u16string result(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    fill(result.data(), length, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return result;
}

// Counts the characters of valid UTF-8 without control characters; nothing otherwise.
std::optional<std::size_t> printableCharacters(std::string_view text, bool& formatting) {
    std::size_t count = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    // Counts code points, not bytes: U8_NEXT moves on by one to four bytes, so "é" adds 2 to the
    // position and 1 to the count.
    for (std::int32_t at = 0; at < length; ++count) {
        UChar32 code = 0;
        U8_NEXT(text.data(), at, length, code);
        if (code < 0)
            return std::nullopt;
        if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029)
            return std::nullopt;
        // Invisible and direction-changing characters (U+200B, U+202E and the like): a name
        // holding one shows as another name, or turns the text around it.
        if (u_charType(code) == U_FORMAT_CHAR ||
            u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            formatting = true;
    }
    return count;
}

} // namespace

std::optional<std::string> refusalOfNewName(std::string_view name) {
    bool formatting = false;
    const auto characters = printableCharacters(name, formatting);
    // The 1 to 64 limit is in characters; a "/" byte never occurs inside a multi-byte UTF-8
    // sequence, so the byte search finds only a real slash.
    if (!characters || *characters < 1 || *characters > 64 ||
        name.find('/') != std::string_view::npos)
        return "The account name must be 1 to 64 characters long, without control characters "
               "or \"/\".";
    if (formatting)
        return "The account name cannot hold invisible or text-direction characters.";
    // Their gallery address would name the folder itself or the one above it.
    if (name == "." || name == "..")
        return "The account name cannot be \".\" or \"..\".";
    return std::nullopt;
}

std::string skeletonOf(std::string_view name) {
    const USpoofChecker* spoof = checker();
    const auto wide = utf16Of(name);
    if (!spoof || !wide)
        return {};
    // Folding first makes "Ann" and "ANN" one skeleton; the skeleton then maps characters that
    // look alike onto one form.
    const auto folded = filled([&](UChar* buffer, std::int32_t capacity, UErrorCode& status) {
        return u_strFoldCase(buffer, capacity, wide->data(),
                             static_cast<std::int32_t>(wide->size()), U_FOLD_CASE_DEFAULT, &status);
    });
    if (!folded)
        return {};
    const auto skeleton = filled([&](UChar* buffer, std::int32_t capacity, UErrorCode& status) {
        return uspoof_getSkeleton(spoof, 0, folded->data(),
                                  static_cast<std::int32_t>(folded->size()), buffer, capacity,
                                  &status);
    });
    if (!skeleton)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, skeleton->data(), static_cast<std::int32_t>(skeleton->size()),
                &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(text.data(), length, nullptr, skeleton->data(),
                static_cast<std::int32_t>(skeleton->size()), &status);
    // A failed final conversion also yields an empty string rather than a partial one.
    return U_FAILURE(status) ? std::string() : text;
}
