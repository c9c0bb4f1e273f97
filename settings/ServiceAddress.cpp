#include "ServiceAddress.h"

#include "TextConversion.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifndef LUMIVISTA_DEFAULT_SERVICE
#error "LUMIVISTA_DEFAULT_SERVICE must name the built-in service address"
#endif

namespace {

// The buffers the address is cracked into hold 256 bytes with their terminating NUL.
constexpr std::size_t maximumPartLength = 255;

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// Control characters and blanks would break the request line or the Host header.
bool isSafeUrlText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char character) {
        const auto byte = static_cast<unsigned char>(character);
        return byte <= 0x20 || byte == 0x7F;
    });
}

std::optional<unsigned short> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(value);
}

// Cracks http[s]://[user[:password]@]host[:port][/path]; anything else, a query or a fragment
// included, is not a service address.
std::optional<ServiceAddress> crackHttpUrl(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    const std::string_view scheme = url.substr(0, schemeEnd);
    ServiceAddress address;
    if (equalsIgnoringCase(scheme, "https")) {
        address.secure = true;
        address.port = 443;
    } else if (!equalsIgnoringCase(scheme, "http")) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    // The path is a base that "/upload" is appended to: a query or a fragment in it would
    // put that text inside the query or drop it from the request altogether.
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;

    const std::size_t pathStart = rest.find('/');
    std::string_view authority = rest.substr(0, pathStart);
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::size_t portSeparator = std::string_view::npos;
    if (authority.starts_with('[')) {
        // A bracketed IPv6 literal; its colons are not the port's.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return std::nullopt;
            portSeparator = close + 1;
        }
    } else {
        portSeparator = authority.find(':');
        host = authority.substr(0, portSeparator);
    }
    if (portSeparator != std::string_view::npos) {
        const auto port = parsePort(authority.substr(portSeparator + 1));
        if (!port)
            return std::nullopt;
        address.port = *port;
    }
    if (host.empty() || host.size() > maximumPartLength || path.size() > maximumPartLength ||
        !isSafeUrlText(host) || !isSafeUrlText(path))
        return std::nullopt;
    address.host = host;
    address.path = path;
    return address;
}

} // namespace

std::optional<ServiceAddress> splitServiceAddress(std::string_view address) {
    // Text with a scheme is cracked as it stands: "https://" must never be read as a host
    // named "https" on port 80, nor any other scheme be taken for plain HTTP.
    if (const std::size_t schemeEnd = address.find("://");
        schemeEnd != std::string_view::npos && schemeEnd > 0 &&
        std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                    [](char character) {
                        return std::isalnum(static_cast<unsigned char>(character)) ||
                               character == '+' || character == '-' || character == '.';
                    }))
        return crackHttpUrl(address);
    return crackHttpUrl("http://" + std::string(address));
}

std::u16string defaultServiceHost() {
    if (const char* configured = std::getenv("LUMIVISTA_SERVICE"); configured && *configured)
        return Utf8ToWide(configured);
    return Utf8ToWide(LUMIVISTA_DEFAULT_SERVICE);
}

unsigned short defaultServicePort() {
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    return address ? address->port : 80;
}
