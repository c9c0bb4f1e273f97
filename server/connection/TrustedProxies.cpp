#include "TrustedProxies.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

std::string_view trimmed(std::string_view text) {
    // The header's list may have spaces and tabs around its commas (RFC 9110, 5.6.1).
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

TrustedProxies::TrustedProxies(std::vector<std::string> addresses)
    : addresses(std::move(addresses)) {}

std::optional<std::string> TrustedProxies::canonical(std::string_view text) {
    // inet_pton takes only the plain forms: no leading zeros in IPv4, no scope, no port.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string copy(text);
    char shown[INET6_ADDRSTRLEN] = {};
    in_addr version4{};
    if (::inet_pton(AF_INET, copy.c_str(), &version4) == 1)
        return std::string(::inet_ntop(AF_INET, &version4, shown, sizeof shown));
    in6_addr version6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &version6) != 1)
        return std::nullopt;
    // A listener on "::" sees IPv4 clients as ::ffff:a.b.c.d: the same client either way.
    if (IN6_IS_ADDR_V4MAPPED(&version6)) {
        std::memcpy(&version4, &version6.s6_addr[12], sizeof version4);
        return std::string(::inet_ntop(AF_INET, &version4, shown, sizeof shown));
    }
    return std::string(::inet_ntop(AF_INET6, &version6, shown, sizeof shown));
}

bool TrustedProxies::trusts(std::string_view peer) const {
    if (addresses.empty())
        return false;
    const auto address = canonical(peer);
    return address && std::find(addresses.begin(), addresses.end(), *address) != addresses.end();
}

std::string TrustedProxies::clientOf(const std::string& peer,
                                     const std::vector<std::string_view>& header) const {
    if (header.empty() || !trusts(peer))
        return peer;
    // Several header fields are one list, in order (RFC 9110, 5.3): the last entry is in the
    // last field.
    const std::string_view last = header.back();
    const std::size_t comma = last.rfind(',');
    const auto address =
        canonical(trimmed(comma == std::string_view::npos ? last : last.substr(comma + 1)));
    return address ? *address : peer;
}
