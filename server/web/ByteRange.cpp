/*
 * Turns a Range header and a representation's size into one ByteRange. parseRange checks the
 * "bytes" unit, splits what follows '=' at commas and hands each element to rangeSpec, which
 * clamps it to the size or marks it unsatisfiable; number reads each digit run. A malformed
 * element, or more than kMaxRanges of them, makes the whole header count for nothing.
 */
#include "ByteRange.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// Once the 17th spec is read, parseRange stops and answers with the whole representation, so a
// long list is never walked to its end.
constexpr std::size_t kMaxRanges = 16;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A run of digits; a value past 64 bits saturates, since it means "beyond any file" anyway.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char character : text) {
        if (character < '0' || character > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(character - '0');
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // The sum value * 10 + digit passes the maximum exactly when value > (max - digit) / 10.
        // Once value is kMax it stays there, because kMax is above that bound for every digit.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// One byte-range-spec or suffix-byte-range-spec; nothing when its syntax is wrong.
std::optional<ByteRange> rangeSpec(std::string_view spec, std::uint64_t size) {
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view firstText = spec.substr(0, dash);
    const std::string_view lastText = spec.substr(dash + 1);
    constexpr ByteRange kUnsatisfiable{ByteRange::Kind::Unsatisfiable, 0, 0};
    // Suffix form "-N" asks for the last N bytes. With size 1000, "-300" gives first 700 and
    // length 300, and "-5000" is clamped to first 0 and length 1000.
    if (firstText.empty()) {
        const auto suffix = number(lastText);
        if (!suffix)
            return std::nullopt;
        // A zero suffix, or an empty representation, leaves no byte to send.
        if (*suffix == 0 || size == 0)
            return kUnsatisfiable;
        const std::uint64_t length = std::min(*suffix, size);
        return ByteRange{ByteRange::Kind::Part, size - length, length};
    }
    const auto first = number(firstText);
    if (!first)
        return std::nullopt;
    // An open end such as "500-" starts at the maximum and is clamped below to the last byte.
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (!lastText.empty()) {
        const auto parsed = number(lastText);
        // A last position before the first is a syntax error, so the whole header is ignored
        // rather than answered 416.
        if (!parsed || *parsed < *first)
            return std::nullopt;
        last = *parsed;
    }
    // A start at or past the end cannot be met. With size 1000, "500-9999" is clamped to last 999,
    // which gives first 500 and length 500.
    if (*first >= size)
        return kUnsatisfiable;
    last = std::min(last, size - 1);
    return ByteRange{ByteRange::Kind::Part, *first, last - *first + 1};
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowercase) {
    return text.size() == lowercase.size() &&
           std::equal(text.begin(), text.end(), lowercase.begin(), [](char left, char right) {
               // Only the first argument is folded to lowercase, so the second must already be
               // lowercase.
               return (left >= 'A' && left <= 'Z' ? char(left - 'A' + 'a') : left) == right;
           });
}

} // namespace

ByteRange parseRange(std::string_view header, std::uint64_t size) {
    const ByteRange whole;
    // The unit is trimmed and compared without regard to case, so " Bytes =0-9" is accepted.
    const std::size_t equals = header.find('=');
    if (equals == std::string_view::npos ||
        !equalsIgnoringCase(trim(header.substr(0, equals)), "bytes"))
        return whole;
    std::string_view set = header.substr(equals + 1);
    std::optional<ByteRange> only;
    std::size_t specs = 0;
    bool satisfiable = false;
    while (true) {
        const std::size_t comma = set.find(',');
        const std::string_view element = trim(set.substr(0, comma));
        // A list may hold empty elements (RFC 9110 5.6.1), but not only those.
        if (!element.empty()) {
            const auto range = rangeSpec(element, size);
            // ++specs runs only for a valid spec, because of the short-circuit.
            if (!range || ++specs > kMaxRanges)
                return whole;
            satisfiable = satisfiable || range->kind == ByteRange::Kind::Part;
            // Only the latest spec is kept; it is used only when exactly one spec was found.
            only = range;
        }
        if (comma == std::string_view::npos)
            break;
        set.remove_prefix(comma + 1);
    }
    // An element list that holds only empty elements, such as "bytes=,,", is treated as no Range
    // at all.
    if (specs == 0)
        return whole;
    // When every spec lies past the end, the answer is 416 even for several specs. With size 100,
    // "bytes=200-,300-" gives Unsatisfiable.
    if (!satisfiable)
        return ByteRange{ByteRange::Kind::Unsatisfiable, 0, 0};
    // "bytes=0-9,20-29" is answered whole rather than as two parts.
    return specs == 1 ? *only : whole;
}
