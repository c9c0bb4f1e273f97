#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// One line per request on the service's log: who asked what, which file an upload carried and
// whether it was stored, how it ended, and how long it took. Everything from the client is
// escaped, and no password is ever part of it.
struct RequestLogEntry {
    std::string peer;
    std::string method;
    std::string target;
    std::string exchange; // "create", "register", "upload", "unknown", "web", or "-"
    std::string account;
    unsigned httpStatus = 0; // 0: the connection ended before an answer
    int statusCode = -1;     // the exchange's statusCode; -1 for none
    std::uint64_t bytes = 0; // body bytes received
    std::uint64_t milliseconds = 0;
    std::string note; // why a request ended without an answer
    // An upload's file name as the client gave it, once its file part has begun.
    std::optional<std::string> file;
    // Whether the upload's file was kept: "new" when stored as a new photo, "same" when the
    // account already held the same bytes; empty when it was not kept.
    std::string stored;
};

// Bytes below 0x20, 0x7f, '"', '\\' and anything that is not valid UTF-8 become \xNN (or \"
// and \\), so that a client cannot forge a line or a field.
std::string escapeForLog(std::string_view text);

std::string formatLogLine(const RequestLogEntry& entry);

// Where the lines go: standard error by default, one whole line per write.
using RequestLog = std::function<void(const std::string& line)>;
RequestLog standardErrorLog();
