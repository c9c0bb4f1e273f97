#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An http or https address: where a service answers, or where one resumable upload lives.
struct UploadUrl {
    bool secure = false;
    // A name or an address; an IPv6 address without its brackets.
    std::string host;
    std::uint16_t port = 80;
    // Begins with "/"; the query, if any, stays with it.
    std::string path = "/";

    // "http://host:port/path", the port always written, an IPv6 address in brackets.
    std::string text() const;
    // Same scheme, host (in any case) and port: credentials sent to one may go to the other.
    bool sameOrigin(const UploadUrl& other) const;
};

// Reads "http://host[:port][/path]" or "https://...". Nothing for any other scheme, user
// information, a missing or malformed host or port, a fragment, or a blank or control
// character anywhere.
std::optional<UploadUrl> ParseUploadUrl(std::string_view text);

// Where a Location header sends the client, read against the address of the request it
// answered (RFC 3986 section 5: an absolute address, one without its scheme, an absolute path,
// or a path relative to the request's folder). Nothing when it cannot be read as one.
std::optional<UploadUrl> ResolveLocation(const UploadUrl& request, std::string_view location);
