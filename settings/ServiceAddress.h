#pragma once

#include <optional>
#include <string>
#include <string_view>

// The service address: the build-time default, or LUMIVISTA_SERVICE when that is set.
std::u16string defaultServiceHost();
// The port of that address (80 when it names none).
unsigned short defaultServicePort();

struct ServiceAddress {
    std::string host;
    unsigned short port = 80;
    std::string path; // the URL path, "" when none
};

// Splits an address the way an http URL is cracked: "http://" is put in front when the text
// is not an http URL already. Empty on a malformed address (no host, a bad port, an over-long
// host or path, a query or a fragment).
std::optional<ServiceAddress> splitServiceAddress(std::string_view address);
