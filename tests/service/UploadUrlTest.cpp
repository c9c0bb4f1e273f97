/*
 * Checks ParseUploadUrl, ResolveLocation and sameOrigin. Parsing takes only absolute http and
 * https addresses. text() writes the scheme in lower case, keeps the host as given, and spells out
 * the default port. Location values are resolved against the request's address before any origin
 * check. Origin compares scheme, host without regard to case, and port.
 */
#include "UploadUrl.h"

#include <gtest/gtest.h>

namespace {

// Shared by the parse table and the Location table, which read expected the same way.
struct ParseCase {
    const char* text;
    // nullptr: refused; otherwise the address as text() writes it.
    const char* expected;
};

TEST(UploadUrlTest, ReadsHttpAndHttpsAddressesAndRefusesEverythingElse) {
    const ParseCase cases[] = {
        {"http://photos.example/files/ab", "http://photos.example:80/files/ab"},
        {"HTTPS://Photos.Example", "https://Photos.Example:443/"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"http://[::1]:9000/base/files/x?y=1", "http://[::1]:9000/base/files/x?y=1"},
        {"http://host?query", "http://host:80/?query"},
        {"ftp://photos.example/", nullptr},
        {"photos.example/files", nullptr},
        {"http://user:pw@photos.example/", nullptr},
        {"http://photos.example:0/", nullptr},
        {"http://photos.example:65536/", nullptr},
        {"http://photos.example:80a/", nullptr},
        {"http://photos.example:/", nullptr},
        {"http:///files", nullptr},
        {"http://[::1/files", nullptr},
        {"http://[]/files", nullptr},
        {"http://photos.example/files/a b", nullptr},
        {"http://photos.example/files/a\r\nX-Evil: 1", nullptr},
        {"http://photos.example/files/a#part", nullptr},
        {"", nullptr},
    };
    for (const ParseCase& parseCase : cases) {
        SCOPED_TRACE(parseCase.text);
        const auto url = ParseUploadUrl(parseCase.text);
        if (parseCase.expected == nullptr) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->text(), parseCase.expected);
        }
    }
}

TEST(UploadUrlTest, LocationIsReadAgainstTheRequestsAddress) {
    const auto request = ParseUploadUrl("http://127.0.0.1:8080/base/files/");
    ASSERT_TRUE(request.has_value());
    // A relative "abc" resolves against the directory of "/base/files/", giving
    // ".../base/files/abc". "//host/..." keeps the request's http scheme, and an absolute path
    // keeps its host and port. Spaces, line breaks, an empty value and a non-http scheme are
    // refused.
    const ParseCase cases[] = {
        {"http://127.0.0.1:8080/base/files/abc", "http://127.0.0.1:8080/base/files/abc"},
        {"/base/files/abc", "http://127.0.0.1:8080/base/files/abc"},
        {"abc", "http://127.0.0.1:8080/base/files/abc"},
        {"abc?x=1", "http://127.0.0.1:8080/base/files/abc?x=1"},
        {"//127.0.0.1:8080/files/abc", "http://127.0.0.1:8080/files/abc"},
        // Read, and then refused by the upload as another origin.
        {"http://evil.example/files/abc", "http://evil.example:80/files/abc"},
        {"https://127.0.0.1:8080/files/abc", "https://127.0.0.1:8080/files/abc"},
        {"//evil.example/files/abc", "http://evil.example:80/files/abc"},
        {"javascript:alert(1)", nullptr},
        {"", nullptr},
        {"/files/a\r\nSet-Cookie: x", nullptr},
        {"/files/a b", nullptr},
    };
    for (const ParseCase& parseCase : cases) {
        SCOPED_TRACE(parseCase.text);
        const auto url = ResolveLocation(*request, parseCase.text);
        if (parseCase.expected == nullptr) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->text(), parseCase.expected);
        }
    }
}

TEST(UploadUrlTest, SameOriginIsSchemeHostInAnyCaseAndPort) {
    // Dereferenced unchecked; each address here parses in the first test's rules.
    // "photos.example.evil" differs as a whole host, so a shared prefix does not count as the same
    // origin.
    const auto base = *ParseUploadUrl("http://Photos.Example:8080/");
    EXPECT_TRUE(base.sameOrigin(*ParseUploadUrl("http://photos.example:8080/files/x")));
    EXPECT_FALSE(base.sameOrigin(*ParseUploadUrl("https://photos.example:8080/files/x")));
    EXPECT_FALSE(base.sameOrigin(*ParseUploadUrl("http://photos.example:8081/files/x")));
    EXPECT_FALSE(base.sameOrigin(*ParseUploadUrl("http://photos.example.evil:8080/files/x")));
}

} // namespace
