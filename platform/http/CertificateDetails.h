#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// Why a service's certificate was refused.
enum class CertificateProblem {
    None,
    Expired,
    NotYetValid,
    // Issued for other names or addresses than the one connected to.
    WrongHost,
    // Does not chain to an authority the system (or the named authority file) trusts: most
    // often a self-signed certificate.
    Untrusted,
    // Not the certificate the user trusted for this address before.
    Changed,
};

// What a user needs to decide whether to trust a certificate. The texts come from the
// certificate itself, with every character outside printable ASCII escaped, so that they are
// safe on a terminal and in a dialog.
struct CertificateDetails {
    CertificateProblem problem = CertificateProblem::None;
    std::string host;
    // The port the certificate was shown on; 0 when not known.
    std::uint16_t port = 0;
    std::string subject;
    std::string issuer;
    std::string validFrom;  // "2026-12-13 10:15:00 UTC"
    std::string validUntil; // likewise
    // SHA-256 of the certificate's DER form: upper-case hex pairs joined by colons.
    std::string fingerprint;
    // Changed: the fingerprint of the certificate trusted before, in the form above.
    std::string trustedBefore;
};

// The host with its port as the user reads an address: "photos.example.org:8443", an IPv6
// address in brackets; the host alone when the port is not known.
std::string certificateAddress(const CertificateDetails& details);

// A fingerprint in groups of four hex digits, eight groups a line, so that two can be compared
// group by group: "3A91 C4D2 ...\n..."; the text as it is when it is no fingerprint.
std::string groupedFingerprint(std::string_view fingerprint);

// One sentence that says why the certificate was refused ("" for None).
std::string certificateProblemSentence(const CertificateDetails& details);

// The details on lines of their own ("Host: …", "Subject: …", …), each ending in a newline.
std::string certificateDetailsText(const CertificateDetails& details);

// Whether two fingerprints name the same digest, however they are written: upper or lower case,
// with or without colons. An empty or malformed one matches nothing.
bool sameFingerprint(std::string_view left, std::string_view right);

// The fingerprint in the form above, or "" when the text is not 32 bytes of hex.
std::string normalizedFingerprint(std::string_view text);

} // namespace http
