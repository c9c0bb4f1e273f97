#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The certificate work of the HTTPS side, done with OpenSSL's library: the service's own
// self-signed certificate, and what is shown of any certificate at start.

struct CertificateRequest {
    // Host names and IP addresses (written as IP entries); the first is also the common name.
    std::vector<std::string> names;
    std::chrono::system_clock::time_point validFrom;
    std::chrono::system_clock::time_point validUntil;
};

// Makes a new EC P-256 key and a certificate that it signs itself for the names, and writes
// them in PEM to the two files, both 0600, each replaced whole (never left half written).
bool makeSelfSignedCertificate(const CertificateRequest& request,
                               const std::filesystem::path& keyFile,
                               const std::filesystem::path& certificateFile, std::string& error);

// What the start shows of the first certificate in a PEM file.
struct CertificateSummary {
    // SHA-256 of the certificate's DER bytes, as "AB:CD:...": what a client is asked to trust.
    std::string fingerprint;
    // The subject's alternative names: host names as they are, IP addresses as text.
    std::vector<std::string> names;
    std::chrono::system_clock::time_point validFrom;
    std::chrono::system_clock::time_point validUntil;
};
std::optional<CertificateSummary> readCertificate(const std::filesystem::path& file,
                                                  std::string& error);

// The service's own certificate in the data folder, for HTTPS without one from an authority:
// made at the first start that asks for it and reused at every later one, so that a client
// that trusted its fingerprint goes on trusting it.
struct SelfSignedFiles {
    std::filesystem::path key;
    std::filesystem::path certificate;
    bool made = false; // made at this start
};
std::optional<SelfSignedFiles> selfSignedCertificate(const std::filesystem::path& dataFolder,
                                                     const std::vector<std::string>& names,
                                                     std::string& error);

// Whether the name can go into a certificate: an IP address, or a host name of letters,
// digits and hyphens between dots. The unspecified addresses (0.0.0.0, ::) are none that a
// client connects to, and are refused.
bool isCertificateName(const std::string& name);
