/*
 * Turns a RequestHead into the text of an HTTP/1.1 request head, and checks beforehand that the
 * caller's text cannot split it. text escapes nothing, so valid guards it: a CR, LF or NUL in a
 * header, or a blank or control byte in the path, would end a line early. The Host line comes from
 * hostHeaderValue.
 */
#include "RequestHead.h"

#include "HttpConnection.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace http {

namespace {

// The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
bool breaksLine(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Blanks and control characters: none belongs in a request target or a host name.
bool blankOrControl(char character) {
    const auto code = static_cast<unsigned char>(character);
    return code <= ' ' || code == 0x7f;
}

} // namespace

std::string_view methodName(Method method) {
    switch (method) {
    case Method::Post:
        return "POST";
    case Method::Get:
        return "GET";
    case Method::Options:
        return "OPTIONS";
    case Method::Head:
        return "HEAD";
    case Method::Patch:
        return "PATCH";
    case Method::Delete:
        return "DELETE";
    }
    return "POST";
}

bool RequestHead::valid(std::string_view lastHeader) const {
    const bool pathValid = !path.empty() && std::none_of(path.begin(), path.end(), blankOrControl);
    return pathValid && !breaksLine(lastHeader) &&
           std::none_of(headers.begin(), headers.end(),
                        [](const std::string& line) { return breaksLine(line); });
}

std::string RequestHead::text(std::string_view lastHeader) const {
    std::string head = std::string(methodName(method)) + " " + path + " HTTP/1.1\r\n";
    head += "Host: " + HttpConnection::hostHeaderValue(host, port, secure) + "\r\n";
    head += "User-Agent: " + userAgent + "\r\n";
    for (const std::string& line : headers)
        head += line + "\r\n";
    // An empty lastHeader adds no line, which would otherwise end the head early.
    if (!lastHeader.empty())
        head += std::string(lastHeader) + "\r\n";
    return head + "\r\n";
}

bool validHost(std::string_view host) {
    return std::none_of(host.begin(), host.end(), blankOrControl);
}

std::string HttpConnection::hostHeaderValue(const std::string& host, std::uint16_t port,
                                            bool secure) {
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
    // Only text that parses as an IPv6 address is bracketed; for example, ::1 on port 8080 gives
    // [::1]:8080.
    std::string value = !error && address.is_v6() ? "[" + host + "]" : host;
    // The scheme's default port, 443 or 80, is left out.
    if (port != (secure ? 443 : 80))
        value += ":" + std::to_string(port);
    return value;
}

} // namespace http
