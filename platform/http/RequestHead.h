#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The methods a request may use.
enum class Method { Post, Get, Options, Head, Patch, Delete };

std::string_view methodName(Method method);

// The head of a request as the connection sends it, and the checks that keep a caller's text
// from breaking it apart.
struct RequestHead {
    Method method = Method::Post;
    std::string path;
    std::string host;
    std::uint16_t port = 0;
    bool secure = false;
    std::string userAgent;
    std::vector<std::string> headers; // whole lines without their CRLF

    // The request path holds no blank or control character, and no header line (nor
    // lastHeader) a CR, LF or NUL that would end it early and let the rest be read as further
    // headers or as the body.
    bool valid(std::string_view lastHeader) const;
    // The request line, Host, User-Agent, the headers, lastHeader when not empty, and the
    // empty line.
    std::string text(std::string_view lastHeader) const;
};

// A host name (or address) with no blank or control character; an empty one is left to the
// lookup, which does not resolve it.
bool validHost(std::string_view host);

} // namespace http
