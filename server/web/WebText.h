#pragma once

#include "PercentDecoding.h"

#include <optional>
#include <string>
#include <string_view>

// Text handling for the web side: everything that goes into a page, a URL or a header from a
// client-supplied name passes through one of these.

// The text with every invalid UTF-8 sequence and every control character replaced by U+FFFD,
// so that a page declared as UTF-8 is UTF-8 and a name cannot break a line.
std::string displayText(std::string_view text);

// displayText, then &, <, >, " and ' as character references: safe in element content and in
// quoted attribute values.
std::string htmlEscape(std::string_view text);

// Every byte except the unreserved ones (RFC 3986 2.3) as %XX, so the result is one path
// segment or query value whatever the text holds ("/", "?", "#", "%", spaces, any UTF-8).
std::string percentEncode(std::string_view text);

// The named field of an application/x-www-form-urlencoded body, decoded; nothing when absent
// or malformed. The first occurrence wins.
std::optional<std::string> formField(std::string_view body, std::string_view name);

// The named cookie's value from a Cookie header; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);

// A Content-Disposition value naming the file (RFC 6266): an ASCII-only fallback in
// filename="..." with nothing that could end the quotes, and the real name in filename*
// (RFC 8187, UTF-8, percent-encoded). Only the part after the last "/" or "\" is used.
std::string contentDisposition(std::string_view type, std::string_view fileName);
