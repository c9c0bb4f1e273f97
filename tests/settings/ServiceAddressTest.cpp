/*
 * Checks that splitServiceAddress splits an address into host, port, path and a secure flag,
 * refusing anything a request line could not carry. Also checks that defaultServiceHost and
 * defaultServicePort take the address from an environment variable, falling back to the build-time
 * default when it is unset or empty.
 */
#include "ServiceAddress.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ServiceAddress, SplitsLikeAnHttpUrl) {
    struct Case {
        std::string address;
        bool valid;
        // Defaults let a refused case list only its address and false.
        std::string host = {};
        unsigned short port = 80;
        std::string path = {};
        bool secure = false;
    };
    const std::string longestHost(255, 'h');
    // The scheme is optional and read in any case. The port defaults to 80 or 443 by scheme, but
    // an explicit port is kept even when it is the other scheme's default. User info is dropped,
    // though its characters are still checked, so "pa?ss" is refused. Brackets are stripped from
    // an IPv6 host. A 255-character host passes and 256 fails, as does a path of 256 characters.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, ""},
        {"photos.example.org", true, "photos.example.org", 80, ""},
        {"photos.example.org/app", true, "photos.example.org", 80, "/app"},
        {"http://photos.example.org:81/app/v2", true, "photos.example.org", 81, "/app/v2"},
        {"HTTP://photos.example.org", true, "photos.example.org", 80, ""},
        {"localhost:8080/", true, "localhost", 8080, "/"},
        {"user:secret@host:82/p", true, "host", 82, "/p"},
        {"[::1]:8080/p", true, "::1", 8080, "/p"},
        {"host:65535", true, "host", 65535, ""},
        {longestHost, true, longestHost, 80, ""},
        {"", false},
        {"http://", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:8o", false},
        {"https://photos.example.org", true, "photos.example.org", 443, "", true},
        {"HTTPS://photos.example.org:8443/app", true, "photos.example.org", 8443, "/app", true},
        {"https://[::1]/p", true, "::1", 443, "/p", true},
        {"https://photos.example.org:80", true, "photos.example.org", 80, "", true},
        {"http://photos.example.org:443", true, "photos.example.org", 443, ""},
        {"host/app://x", true, "host", 80, "/app://x"},
        // No other scheme is taken for plain HTTP, nor its name for a host.
        {"ftp://photos.example.org", false},
        {"httpx://photos.example.org", false},
        {"https://", false},
        {"https:///app", false},
        {"https://host:0", false},
        {"bad host", false},
        {"host/a path", false},
        {"host/line\r\nInjected: yes", false},
        {"[::1", false},
        // A query or a fragment would end up inside the request line, before "/upload".
        {"host?x", false},
        {"host/app?x=1", false},
        {"http://host:81/app#top", false},
        {"host#top", false},
        {"user:pa?ss@host/app", false},
        {longestHost + "h", false},
        {"host/" + std::string(255, 'p'), false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.address);
        const auto split = splitServiceAddress(entry.address);
        // ASSERT here returns from the test, so a wrong validity skips every later case.
        ASSERT_EQ(split.has_value(), entry.valid);
        if (!split)
            continue;
        EXPECT_EQ(split->host, entry.host);
        EXPECT_EQ(split->port, entry.port);
        EXPECT_EQ(split->path, entry.path);
        EXPECT_EQ(split->secure, entry.secure);
    }
}

// The test changes the process environment and leaves the variable unset at the end. The host
// comes back as the raw text, path and scheme included. The port follows the split: 8080 when
// given, 80 for plain, 443 for https.
TEST(ServiceAddress, TheEnvironmentOverridesTheBuiltInAddress) {
    ::setenv("LUMIVISTA_SERVICE", "127.0.0.1:8080", 1);
    EXPECT_EQ(defaultServiceHost(), u"127.0.0.1:8080");
    EXPECT_EQ(defaultServicePort(), 8080);

    ::setenv("LUMIVISTA_SERVICE", "photos.example.org/app", 1);
    EXPECT_EQ(defaultServiceHost(), u"photos.example.org/app");
    EXPECT_EQ(defaultServicePort(), 80);

    ::setenv("LUMIVISTA_SERVICE", "https://photos.example.org/app", 1);
    EXPECT_EQ(defaultServicePort(), 443);

    // Unset or empty, the address the build was made for.
    const std::string builtIn = LUMIVISTA_DEFAULT_SERVICE;
    // The built-in text is widened one char at a time to compare with the u16string result.
    const std::u16string builtInWide(builtIn.begin(), builtIn.end());
    ::setenv("LUMIVISTA_SERVICE", "", 1);
    EXPECT_EQ(defaultServiceHost(), builtInWide);
    ::unsetenv("LUMIVISTA_SERVICE");
    EXPECT_EQ(defaultServiceHost(), builtInWide);
}

} // namespace
