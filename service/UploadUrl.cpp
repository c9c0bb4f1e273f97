/*
 * Reads http and https addresses into UploadUrl and resolves Location headers against the request
 * they answered. ParseUploadUrl refuses blanks, control characters and fragments and matches the
 * scheme in any case. readNetworkPath then splits the authority from the path, and readAuthority
 * checks the host and port. ResolveLocation hands absolute addresses to ParseUploadUrl and
 * scheme-less ones to readNetworkPath, and otherwise edits the path of a copy of the request.
 */
#include "UploadUrl.h"

#include <algorithm>
#include <cctype>

namespace {

// Space and every byte below it (the C0 controls), plus DEL.
bool blankOrControl(char character) {
    const auto code = static_cast<unsigned char>(character);
    return code <= ' ' || code == 0x7f;
}

bool sameText(std::string_view one, std::string_view other) {
    return one.size() == other.size() &&
           std::equal(one.begin(), one.end(), other.begin(), [](char left, char right) {
               return std::tolower(static_cast<unsigned char>(left)) ==
                      std::tolower(static_cast<unsigned char>(right));
           });
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

// "host[:port]" after the scheme, up to the path.
bool readAuthority(std::string_view authority, bool secure, UploadUrl& url) {
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return false;
    std::string_view host;
    std::string_view rest;
    // "[::1]:8080" gives host "::1" and rest ":8080"; close == 1 is an empty "[]".
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return false;
    } else {
        // Splits at the first colon, so "a:b:c" leaves rest ":b:c", which then fails the digit
        // check.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (host.empty() || host.find_first_of("[]") != std::string_view::npos)
            return false;
    }
    url.secure = secure;
    url.host = std::string(host);
    url.port = secure ? 443 : 80;
    if (rest.empty())
        return true;
    // One to five digits: ":065535" is too long, ":65536" and ":0" fail the range check, and
    // ":080" reads as 80.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
        return false;
    unsigned long port = 0;
    for (const char digit : rest.substr(1)) {
        if (digit < '0' || digit > '9')
            return false;
        port = port * 10 + static_cast<unsigned long>(digit - '0');
    }
    if (port == 0 || port > 65535)
        return false;
    url.port = static_cast<std::uint16_t>(port);
    return true;
}

// "//host[:port][/path]", the scheme already known.
std::optional<UploadUrl> readNetworkPath(std::string_view text, bool secure) {
    // Both callers pass text that starts with "//".
    text.remove_prefix(2);
    const std::size_t slash = text.find_first_of("/?");
    UploadUrl url;
    if (!readAuthority(text.substr(0, slash), secure, url))
        return std::nullopt;
    if (slash == std::string_view::npos)
        url.path = "/";
    else if (text[slash] == '?')
        url.path = "/" + std::string(text.substr(slash));
    else
        url.path = std::string(text.substr(slash));
    return url;
}

} // namespace

std::string UploadUrl::text() const {
    const bool bracketed = host.find(':') != std::string::npos;
    std::string result = secure ? "https://" : "http://";
    result += bracketed ? "[" + host + "]" : host;
    result += ":" + std::to_string(port) + path;
    return result;
}

bool UploadUrl::sameOrigin(const UploadUrl& other) const {
    return secure == other.secure && port == other.port && sameText(host, other.host);
}

std::optional<UploadUrl> ParseUploadUrl(std::string_view text) {
    if (text.empty() || std::any_of(text.begin(), text.end(), blankOrControl) ||
        text.find('#') != std::string_view::npos)
        return std::nullopt;
    if (startsWith(text, "http://"))
        return readNetworkPath(text.substr(5), false);
    if (startsWith(text, "https://"))
        return readNetworkPath(text.substr(6), true);
    return std::nullopt;
}

std::optional<UploadUrl> ResolveLocation(const UploadUrl& request, std::string_view location) {
    if (location.empty() || std::any_of(location.begin(), location.end(), blankOrControl) ||
        location.find('#') != std::string_view::npos)
        return std::nullopt;
    // A scheme: letters, digits, "+", "-" or "." up to the first ":", before any "/" or "?".
    const std::size_t colon = location.find(':');
    const std::size_t firstSlash = location.find_first_of("/?");
    if (colon != std::string_view::npos && colon > 0 &&
        (firstSlash == std::string_view::npos || colon < firstSlash)) {
        const bool scheme = std::all_of(location.begin(), location.begin() + colon, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (scheme)
            return ParseUploadUrl(location);
    }
    // A scheme-less address keeps the request's scheme.
    if (location.size() >= 2 && location.substr(0, 2) == "//")
        return readNetworkPath(location, request.secure);
    UploadUrl resolved = request;
    // An absolute path replaces the whole path, query included, and keeps the scheme, host and
    // port.
    if (location.front() == '/') {
        resolved.path = std::string(location);
        return resolved;
    }
    // Relative to the request's folder: its path up to the last "/", without its query.
    const std::string_view requestPath =
        std::string_view(request.path).substr(0, request.path.find('?'));
    const std::size_t lastSlash = requestPath.rfind('/');
    resolved.path = std::string(requestPath.substr(0, lastSlash + 1));
    // Against "/up/files/42?x=1", "7" gives "/up/files/7" and "?a=2" gives "/up/files/42?a=2".
    if (location.front() == '?')
        resolved.path = std::string(requestPath);
    // Dot segments are appended as written, so "../x" gives "/up/files/../x".
    resolved.path += std::string(location);
    return resolved;
}
