// The service's answer, as any server may send it: the key=value parser and the status-code
// reader must hold their promises whatever the bytes.
#include "CServiceRequest.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The longest line the parser takes; every key and value lies within one.
constexpr std::size_t longestLine = 1021;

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

    // Whatever it is given, the status-code reader gives a number without crashing or
    // overflowing; a value the parser kept is read the same way.
    const std::u16string text(body.begin(), body.end());
    (void)ParseStatusCode(text);
    if (const auto status = values.find("statusCode"); status != values.end())
        (void)ParseStatusCode(status->second);
    return 0;
}
