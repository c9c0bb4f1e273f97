/*
 * Checks the two parts of TrustedProxies: canonical, which accepts only a bare IPv4 or IPv6
 * address and gives it one spelling, and trusts and clientOf, which decide which address a request
 * is taken to come from when forwarded entries are present.
 */
#include "TrustedProxies.h"

#include <gtest/gtest.h>

namespace {

// Accepted IPv6 is lowercased and compressed, and an IPv4-mapped IPv6 address becomes dotted IPv4.
// Leading zeros, ports, prefixes, brackets, zone ids, host names and any surrounding whitespace
// are all refused.
TEST(TrustedProxiesTest, SpellsEachAddressOneWayAndRefusesTheRest) {
    const struct {
        const char* given;
        std::optional<std::string> canonical;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::1", "::1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::FFFF:c000:0201", "192.0.2.1"},
        {"", std::nullopt},
        {"192.0.2", std::nullopt},
        {"192.0.2.01", std::nullopt},
        {"192.0.2.1:80", std::nullopt},
        {"192.0.2.0/24", std::nullopt},
        {" 192.0.2.1", std::nullopt},
        {"[::1]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"proxy.example.org", std::nullopt},
        {"192.0.2.1\n", std::nullopt},
    };
    for (const auto& test : cases)
        EXPECT_EQ(TrustedProxies::canonical(test.given), test.canonical) << test.given;
}

// Forwarded entries are believed only from a trusted peer. The last comma-separated entry of the
// last value is the client. An empty last value falls back to the peer, and a default
// TrustedProxies trusts no one.
TEST(TrustedProxiesTest, BelievesTheLastEntryFromATrustedPeerOnly) {
    const TrustedProxies proxies({"10.0.0.1", "fd00::1"});
    EXPECT_TRUE(proxies.trusts("::ffff:10.0.0.1")) << "seen by a listener on \"::\"";
    EXPECT_FALSE(proxies.trusts("10.0.0.2"));
    EXPECT_EQ(proxies.clientOf("fd00::1", {"192.0.2.7", "192.0.2.8 , 2001:db8::9"}), "2001:db8::9");
    EXPECT_EQ(proxies.clientOf("10.0.0.2", {"192.0.2.7"}), "10.0.0.2");
    EXPECT_EQ(proxies.clientOf("10.0.0.1", {"192.0.2.7", ""}), "10.0.0.1");
    EXPECT_FALSE(TrustedProxies().trusts("127.0.0.1"));
}

} // namespace
