#pragma once

#include <optional>
#include <string>
#include <string_view>

// The service address: the build-time default, or LUMIVISTA_SERVICE when that is set.
std::u16string defaultServiceHost();
// The port of that address (80 when it names none, 443 for an https address that names none).
unsigned short defaultServicePort();

struct ServiceAddress {
    std::string host;
    unsigned short port = 80;
    std::string path; // the URL path, "" when none
    // https: every exchange goes over TLS, and nothing is ever sent to this address in plain
    // HTTP, whatever fails.
    bool secure = false;
};

// Splits an address the way an http or https URL is cracked: "http://" is put in front when
// the text names no scheme, so that stored addresses without one keep their meaning. Empty on a
// malformed address (no host, a bad port, an over-long host or path, a query or a fragment).
std::optional<ServiceAddress> splitServiceAddress(std::string_view address);
