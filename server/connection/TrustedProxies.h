#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The load balancers in front of the service whose X-Forwarded-For header is believed. Behind
// one, every connection comes from the balancer's address; the client's own is the address the
// balancer appended as the header's last entry. Any entry before it came from the client and
// may say anything, and from a peer that is not trusted the whole header may: there it is
// ignored.
class TrustedProxies final {
public:
    TrustedProxies() = default;
    // Addresses as canonical() gives them.
    explicit TrustedProxies(std::vector<std::string> addresses);

    // An IPv4 or IPv6 literal in one spelling, whatever the one given ("::ffff:10.0.0.1" is
    // "10.0.0.1", "0:0::1" is "::1"); nothing for anything else (a name, a range, a port).
    static std::optional<std::string> canonical(std::string_view text);

    bool empty() const { return addresses.empty(); }
    bool trusts(std::string_view peer) const;

    // The client's address for a request from peer, given its X-Forwarded-For header's values
    // (each field's, in the order received). From a trusted peer, the last entry when it is an
    // address; when the header is missing, empty or ends in something else, the peer's own
    // address counts, since there is no client address that can be believed and the limits
    // must still hold for someone. From any other peer, the peer's address.
    std::string clientOf(const std::string& peer,
                         const std::vector<std::string_view>& header) const;

private:
    std::vector<std::string> addresses;
};
