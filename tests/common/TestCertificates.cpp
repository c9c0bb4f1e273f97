/*
 * Builds P-256 keys and X.509 v3 certificates in memory with OpenSSL and returns them as PEM text
 * with a SHA-256 fingerprint. Each maker follows one order: new key, bare certificate with serial,
 * validity and subject, issuer name, extensions, signature, then finish() to serialize. A leaf
 * signed by an authority gets the authority back by parsing its PEM, so a TestCertificate is all a
 * caller needs to keep. OpenSSL objects are owned by unique_ptr with Releaser deleters, and any
 * failed OpenSSL step throws std::runtime_error through require().
 */
#include "TestCertificates.h"

#include <cstdio>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace {

// Turns a free function such as X509_free into a deleter type, so unique_ptr calls it when the
// object goes out of scope, including when require() throws.
template <auto release> struct Releaser {
    template <class T> void operator()(T* pointer) const { release(pointer); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using CertificatePointer = std::unique_ptr<X509, Releaser<X509_free>>;
using BioPointer = std::unique_ptr<BIO, Releaser<BIO_free>>;

void require(bool condition, const char* what) {
    if (!condition)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPointer makeKey() {
    // P-256 keys are made in an instant, unlike RSA ones.
    KeyPointer key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation failed");
    return key;
}

// Copies the memory BIO's contents out before the BIO is freed, since the pointer it hands back
// points into the BIO's own storage.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
    BioPointer bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "key output failed");
    return bioText(bio.get());
}

// The certificate, its key and the fingerprint all come from the same objects, so the three
// strings in a TestCertificate always match one another.
TestCertificate finish(X509* certificate, EVP_PKEY* key) {
    TestCertificate made;
    BioPointer bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate output failed");
    made.certificatePem = bioText(bio.get());
    made.keyPem = keyPem(key);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(X509_digest(certificate, EVP_sha256(), digest, &length) == 1, "digest failed");
    for (unsigned int index = 0; index < length; ++index) {
        char pair[4];
        // Each byte becomes two upper-case hex digits, with a colon before every byte but the
        // first. Four chars hold ":AB" and its terminator, so bytes 0xAB and 0x01 give "AB:01".
        std::snprintf(pair, sizeof pair, index == 0 ? "%02X" : ":%02X", digest[index]);
        made.fingerprint += pair;
    }
    return made;
}

void addExtension(X509* certificate, X509* issuer, int id, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Giving the issuer here is what lets values such as "hash" be worked out from the right
    // certificates.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str());
    require(extension != nullptr, "extension refused");
    // X509_add_ext keeps its own copy, so the extension made here is freed just below.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

CertificatePointer makeCertificate(EVP_PKEY* key, const std::string& commonName,
                                   std::chrono::seconds validFrom,
                                   std::chrono::seconds validUntil) {
    // Counts up across every certificate made in the process, starting at 1, so no two
    // certificates share a serial.
    static long serial = 1;
    CertificatePointer certificate(X509_new());
    require(certificate != nullptr, "no memory");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    // Both bounds are offsets from now in seconds, so the default validFrom of minus one hour
    // gives a start 3600 seconds in the past.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(validFrom.count()));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(validUntil.count()));
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return certificate;
}

std::string alternativeNames(const TestCertificateRequest& request) {
    std::string names;
    for (const std::string& name : request.dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const std::string& address : request.ipAddresses)
        names += (names.empty() ? "IP:" : ",IP:") + address;
    return names;
}

template <class Source> Source read(const std::string& pem, Source (*reader)(BIO*)) {
    // A read-only BIO over the PEM text; the reader returns null on unreadable text, and
    // makeTestLeaf checks for that.
    BioPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Source value = reader(bio.get());
    return value;
}

TestCertificate makeLeafSignedBy(const TestCertificateRequest& request, X509* issuer,
                                 EVP_PKEY* issuerKey, KeyPointer key) {
    CertificatePointer certificate =
        makeCertificate(key.get(), request.commonName, request.validFrom, request.validUntil);
    // A null issuer means self-signed: the leaf's own subject becomes its issuer, and its own key
    // signs it below.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    if (const std::string names = alternativeNames(request); !names.empty())
        addExtension(certificate.get(), signer, NID_subject_alt_name, names);
    // Signing comes after every extension is added, because the signature covers them; anything
    // added later would make it invalid.
    require(X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key.get(),
                      EVP_sha256()) > 0,
            "signing failed");
    return finish(certificate.get(), key.get());
}

} // namespace

TestCertificate makeTestAuthority(const std::string& commonName, std::chrono::seconds validFrom,
                                  std::chrono::seconds validUntil) {
    KeyPointer key = makeKey();
    CertificatePointer certificate = makeCertificate(key.get(), commonName, validFrom, validUntil);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
    // The authority names itself as issuer, so each extension context gets the certificate as both
    // subject and issuer.
    addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), certificate.get(), NID_key_usage,
                 "critical,keyCertSign,cRLSign");
    addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing failed");
    return finish(certificate.get(), key.get());
}

TestCertificate makeTestLeaf(const TestCertificate& issuer, const TestCertificateRequest& request) {
    // Captureless lambdas convert to the function pointer that read expects, with Source given
    // explicitly as the OpenSSL pointer type.
    CertificatePointer issuerCertificate(read<X509*>(issuer.certificatePem, [](BIO* bio) {
        return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    }));
    KeyPointer issuerKey(read<EVP_PKEY*>(issuer.keyPem, [](BIO* bio) {
        return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    }));
    require(issuerCertificate && issuerKey, "issuer unreadable");
    // Each leaf gets a fresh key; only the issuer's key signs it.
    return makeLeafSignedBy(request, issuerCertificate.get(), issuerKey.get(), makeKey());
}

TestCertificate makeSelfSignedTestLeaf(const TestCertificateRequest& request) {
    return makeLeafSignedBy(request, nullptr, nullptr, makeKey());
}
