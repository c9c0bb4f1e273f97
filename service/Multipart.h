#pragma once

#include "HttpConnection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A multipart boundary: 27 hyphens and 14 digits from four draws of 0 to 32,767, each giving
// its decimal digits from the units upward.
std::string MakeBoundary(const std::function<int()>& draw);

// Writes one chunk of chunked transfer coding: the length in lower-case hexadecimal, CRLF, the
// data, CRLF. Length 0 writes the last chunk. On failure result receives the error.
bool WriteChunk(std::uint32_t& result, http::HttpConnection& request, const void* data,
                std::size_t length);

// The password as the bodies carry it: Base64 of its bytes, without line breaks.
std::string Base64Password(const std::string& password);

inline constexpr std::string_view CRLF = "\r\n";
