/*
 * Turns a refused certificate's details into text for the user: a sentence naming the problem, one
 * line per detail, and the address with its port. Fingerprints pass through normalizedFingerprint,
 * which drops colons, upper-cases the digits, requires exactly 64 hex digits and rejoins them in
 * colon-separated pairs. sameFingerprint compares texts in that form, and groupedFingerprint
 * re-spaces the same digits for display.
 */
#include "CertificateDetails.h"

#include <cctype>

namespace http {

std::string certificateProblemSentence(const CertificateDetails& details) {
    switch (details.problem) {
    case CertificateProblem::None:
        return {};
    case CertificateProblem::Expired:
        return "The service's certificate expired on " + details.validUntil + ".";
    case CertificateProblem::NotYetValid:
        return "The service's certificate is not valid before " + details.validFrom + ".";
    case CertificateProblem::WrongHost:
        return "The service's certificate was issued for another host, not " + details.host + ".";
    case CertificateProblem::Untrusted:
        return "The service's certificate is not signed by an authority this computer trusts "
               "(it may be self-signed).";
    case CertificateProblem::Changed:
        return "The service's certificate has changed since you trusted it: someone may be "
               "intercepting the connection.";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

std::string certificateDetailsText(const CertificateDetails& details) {
    return "Host: " + details.host + "\nSubject: " + details.subject +
           "\nIssuer: " + details.issuer + "\nValid from: " + details.validFrom +
           "\nValid until: " + details.validUntil +
           "\nSHA-256 fingerprint: " + details.fingerprint + "\n";
}

std::string normalizedFingerprint(std::string_view text) {
    std::string digits;
    // Colons are ignored wherever they stand, so "3a9:1…" reads the same as "3A:91…"; any other
    // character, a space included, makes the whole text malformed.
    for (const char character : text) {
        if (character == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(character)))
            return {};
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    // 64 hex digits are 32 bytes.
    if (digits.size() != 64)
        return {};
    std::string normalized;
    for (std::size_t index = 0; index < digits.size(); index += 2) {
        if (index > 0)
            normalized += ':';
        normalized += digits.substr(index, 2);
    }
    return normalized;
}

bool sameFingerprint(std::string_view left, std::string_view right) {
    const std::string normalized = normalizedFingerprint(left);
    // Without the empty check, two malformed texts would match each other, both giving "".
    return !normalized.empty() && normalized == normalizedFingerprint(right);
}

std::string certificateAddress(const CertificateDetails& details) {
    if (details.port == 0)
        return details.host;
    // Any colon marks the host as IPv6: "::1" on port 8443 gives "[::1]:8443".
    const bool ipv6 = details.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + details.host + "]" : details.host) + ":" + std::to_string(details.port);
}

std::string groupedFingerprint(std::string_view fingerprint) {
    const std::string normalized = normalizedFingerprint(fingerprint);
    // Malformed text is returned unchanged.
    if (normalized.empty())
        return std::string(fingerprint);
    std::string digits;
    for (const char character : normalized) {
        if (character != ':')
            digits += character;
    }
    std::string grouped;
    // The 64 digits make 16 groups of four; index 32 begins the ninth group, which starts a new
    // line, so the result is two lines of eight groups.
    for (std::size_t index = 0; index < digits.size(); index += 4) {
        if (index > 0)
            grouped += index % 32 == 0 ? '\n' : ' ';
        grouped += digits.substr(index, 4);
    }
    return grouped;
}

} // namespace http
