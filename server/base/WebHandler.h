#pragma once

#include "PieceReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The service's web side (the gallery, web sign-in, the pictures themselves) as the HTTP
// listener sees it. The listener answers the exchanges (POST {base path}/upload) itself and
// hands every other request here, after reading its head and at most a small body (a sign-in
// form); it writes the answer back, streaming `reader`'s bytes when it gives one.
struct WebRequest {
    std::string method; // "GET", "HEAD", "POST", ...
    std::string target; // the request target as sent: path and query, still percent-encoded
    std::string cookie; // the Cookie header, or empty
    std::string range;  // the Range header, or empty
    std::string contentType;
    std::string body;    // at most a few KiB; larger bodies are refused before they get here
    std::string peer;    // the client's address, for the log
    bool secure = false; // came over HTTPS
};

struct WebResponse {
    unsigned status = 200;
    // Content-Type, Set-Cookie, Content-Range, Location, Cache-Control, ... in order. The
    // listener adds Content-Length, Date and Server itself.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body, when it is text made in memory.
    std::string body;
    // Or the bytes [offset, offset + length) of a photo or a thumbnail, opened by the handler.
    std::shared_ptr<PieceReader> reader;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // What the log line names as the account (never a password); empty when none.
    std::string account;
};

class WebHandler {
public:
    virtual ~WebHandler() = default;
    // Called on the listener's threads, possibly for several requests at once.
    virtual WebResponse handle(const WebRequest& request) = 0;
};
