// The service's answer, as any server may send it: the key=value parser and the status-code
// reader must hold their promises whatever the bytes.
#include "CServiceRequest.h"
#include "FuzzCheck.h"
#include "TextConversion.h"
#include "UploadOutcome.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The longest line the parser takes; every key and value lies within one.
constexpr std::size_t longestLine = 1021;

// What the status-code reader must give, worked out another way: white space, an optional
// sign and decimal digits with nothing after them are a number (held at the 32-bit limits);
// anything else is no status at all.
std::int64_t expectedStatus(std::u16string_view text) {
    std::size_t index = text.find_first_not_of(u" \t\n\v\f\r");
    if (index == std::u16string_view::npos)
        return -1;
    const bool negative = text[index] == u'-';
    if (text[index] == u'-' || text[index] == u'+')
        ++index;
    const std::u16string_view digits = text.substr(index);
    if (digits.empty() || digits.find_first_not_of(u"0123456789") != std::u16string_view::npos)
        return -1;
    const std::size_t first = std::min(digits.find_first_not_of(u'0'), digits.size());
    const std::u16string_view significant = digits.substr(first);
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    if (significant.size() > 10) {
        magnitude = limit;
    } else {
        for (const char16_t digit : significant)
            magnitude = magnitude * 10 + (digit - u'0');
        magnitude = std::min(magnitude, limit);
    }
    return negative ? -magnitude : magnitude;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const CServiceRequest::Values values = ParseResponse(body);
    for (const auto& [key, value] : values) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(key.find_first_of(std::string_view("\n\0=", 3)) == std::string::npos);
        FUZZ_CHECK(!value.empty());
        FUZZ_CHECK(value.size() < longestLine);
        FUZZ_CHECK(value.find(u'\n') == std::u16string::npos);
        FUZZ_CHECK(value.find(u'\0') == std::u16string::npos);
    }

    // A status that is not a plain decimal number is no status: read as 0, it would report a
    // file as published that never was.
    const std::u16string text(body.begin(), body.end());
    FUZZ_CHECK(ParseStatusCode(text) == expectedStatus(text));
    if (const auto status = values.find("statusCode"); status != values.end())
        FUZZ_CHECK(ParseStatusCode(status->second) == expectedStatus(status->second));

    // The wait a service asks for is whole seconds within an hour, and only ever digits.
    const auto asked = values.find("retryAfter");
    const std::string keyed = asked != values.end() ? WideToUtf8(asked->second) : std::string();
    for (const std::string_view text : {body, std::string_view(keyed)}) {
        if (const auto wait = ParseRetryAfter(text)) {
            FUZZ_CHECK(wait->count() >= 1 && *wait <= longestAskedWait);
            FUZZ_CHECK(text.find_first_not_of(" \t\r0123456789") == std::string_view::npos);
        }
    }
    return 0;
}
