#pragma once

#include <chrono>
#include <string>
#include <vector>

// Keys and certificates made at run time with OpenSSL, for tests of TLS on either side: an
// authority, and leaves it signs (or that sign themselves) for chosen names and addresses and a
// chosen validity. Everything is PEM text, ready for a file or a memory BIO. Qt-free.
struct TestCertificate {
    std::string certificatePem;
    std::string keyPem;
    // SHA-256 of the certificate's DER form: upper-case hex pairs joined by colons.
    std::string fingerprint;
};

struct TestCertificateRequest {
    std::string commonName = "localhost";
    // Subject alternative names: host names, and IPv4 or IPv6 addresses.
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    // The validity, from now: the default is valid from an hour ago for a day.
    std::chrono::seconds validFrom = -std::chrono::hours(1);
    std::chrono::seconds validUntil = std::chrono::hours(24);
};

// A self-signed authority (basic constraints CA:TRUE) with that common name, valid from an hour
// ago for two days unless told otherwise.
TestCertificate makeTestAuthority(const std::string& commonName = "Lumivista Test CA",
                                  std::chrono::seconds validFrom = -std::chrono::hours(1),
                                  std::chrono::seconds validUntil = std::chrono::hours(48));
// A server certificate signed by `issuer`.
TestCertificate makeTestLeaf(const TestCertificate& issuer, const TestCertificateRequest& request);
// A server certificate that signs itself.
TestCertificate makeSelfSignedTestLeaf(const TestCertificateRequest& request);
