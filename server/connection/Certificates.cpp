/*
 * Makes, saves and inspects the TLS certificates of the HTTPS side with OpenSSL.
 * makeSelfSignedCertificate builds an EC key and a signed X.509 v3 certificate, then writes both
 * as PEM through replaceFile, key before certificate. selfSignedCertificate reuses that pair in
 * the data folder when both files exist, and otherwise asks for a new one valid from an hour back.
 * readCertificate parses the first certificate of a PEM file into a fingerprint, names and
 * validity. Every OpenSSL object is held by an Owned pointer, so each early return frees what was
 * made so far.
 */
#include "Certificates.h"

#include "FileDescriptor.h"
#include "PemFile.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr const char* keyName = "tls-key.pem";
constexpr const char* certificateName = "tls-certificate.pem";

// Owned wraps an OpenSSL free function as a unique_ptr deleter, so an object is freed on every
// path out of a function.
template <class Type, void (*Free)(Type*)> struct Deleter {
    void operator()(Type* pointer) const { Free(pointer); }
};
template <class Type, void (*Free)(Type*)> using Owned = std::unique_ptr<Type, Deleter<Type, Free>>;

void freeNames(GENERAL_NAMES* names) {
    GENERAL_NAMES_free(names);
}
// BIO_free returns int, so this wrapper gives it the void(Type*) shape that Owned's template
// argument needs.
void freeBio(BIO* bio) {
    BIO_free(bio);
}

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;
using Names = Owned<GENERAL_NAMES, freeNames>;
using Bio = Owned<BIO, freeBio>;
using Number = Owned<BIGNUM, BN_free>;

// Takes the oldest queued error and then clears the queue, so that a later call does not report
// this call's leftovers.
std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The bytes of an IPv4 or IPv6 address written as text; empty when it is no address.
std::string addressBytes(const std::string& text) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 16);
    return {};
}

// An address goes in as an octet string under GEN_IPADD, and anything else as an IA5 string under
// GEN_DNS. Once set0 has run, the value belongs to the entry, so on a failed push freeing the
// entry frees the value too.
bool addName(GENERAL_NAMES* names, const std::string& name) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (!entry)
        return false;
    const std::string address = addressBytes(name);
    ASN1_STRING* value =
        ASN1_STRING_type_new(address.empty() ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    const std::string& bytes = address.empty() ? name : address;
    if (!value || ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
        ASN1_STRING_free(value);
        GENERAL_NAME_free(entry);
        return false;
    }
    GENERAL_NAME_set0_value(entry, address.empty() ? GEN_DNS : GEN_IPADD, value);
    if (sk_GENERAL_NAME_push(names, entry) == 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    return true;
}

// The certificate is both issuer and subject in the context, as a self-signed one needs, and
// "hash" for the subject key identifier reads its public key. X509_add_ext adds a copy, so the
// extension is freed here either way.
bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// The BIO's memory data stays valid only while the BIO lives, so it is copied into the string
// before the BIO is freed. An empty string means failure.
std::string pemOf(int (*write)(BIO*, const void*), const void* object) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), object) != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Writes the bytes to a new file beside `target` (0600), makes them durable, and moves it in
// place; false, with errno set, when any step fails.
bool replaceFile(const fs::path& target, const std::string& bytes) {
    // The temporary file sits in the same folder as the target, so rename replaces the target in
    // one step. Its mode is set to 0600 before any byte is written.
    std::string pattern = target.string() + ".XXXXXX";
    FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file)
        return false;
    const fs::path temporary = pattern;
    bool written = ::fchmod(file.get(), 0600) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t count = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        // A write cut short by a signal is retried. A partial write goes on from `done`, and a
        // write of zero bytes ends the loop as a failure.
        if (count < 0 && errno == EINTR)
            continue;
        written = count > 0;
        done += written ? static_cast<std::size_t>(count) : 0;
    }
    // fsync comes before rename, so the target name never points at bytes that are not yet on
    // disk. The descriptor is closed before renaming.
    written = written && ::fsync(file.get()) == 0;
    file.reset();
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        // unlink may change errno, so the cause of the first failure is restored for the caller's
        // strerror.
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

// Syncing the folder makes the renames durable. A failure here is ignored, because the files are
// already in place.
void syncFolder(const fs::path& folder) {
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor)
        ::fsync(descriptor.get());
}

// ASN1_TIME_to_tm yields UTC fields, which timegm reads as UTC. A missing or unreadable time gives
// the clock's epoch.
SystemClock::time_point timeOf(const ASN1_TIME* time) {
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    return SystemClock::from_time_t(::timegm(&parts));
}

// Each byte becomes two upper-case hex digits, with colons between bytes. For example, {0xAB,
// 0x0C} gives "AB:0C".
std::string hexFingerprint(const unsigned char* digest, unsigned length) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned at = 0; at < length; ++at) {
        if (at != 0)
            text.push_back(':');
        text.push_back(hex[digest[at] >> 4]);
        text.push_back(hex[digest[at] & 15]);
    }
    return text;
}

// lstat reports a symbolic link as present even when its target is missing.
bool fileExists(const fs::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0;
}

} // namespace

bool isCertificateName(const std::string& name) {
    const std::string address = addressBytes(name);
    if (!address.empty())
        return address.find_first_not_of('\0') != std::string::npos;
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    // `<=` lets a trailing dot yield one more, empty label, so "host." and "a..b" are refused.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string_view label(name.data() + start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char character : label) {
            const bool letterOrDigit = (character >= 'a' && character <= 'z') ||
                                       (character >= 'A' && character <= 'Z') ||
                                       (character >= '0' && character <= '9');
            if (!letterOrDigit && character != '-')
                return false;
        }
        start = end + 1;
    }
    return true;
}

bool makeSelfSignedCertificate(const CertificateRequest& request, const fs::path& keyFile,
                               const fs::path& certificateFile, std::string& error) {
    // The error queue is cleared first, so openSslReason reports what failed in this call.
    ERR_clear_error();
    const auto failed = [&](const std::string& step) {
        error = "cannot make a self-signed certificate: " + step + " (" + openSslReason() + ")";
        return false;
    };
    if (request.names.empty()) {
        error = "cannot make a self-signed certificate without a name";
        return false;
    }
    // P-256: as strong as RSA 3072 for a fraction of the handshake's cost.
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        return failed("no key");
    Certificate certificate(X509_new());
    Number serial(BN_new());
    // Version value 2 means X.509 v3, which the extensions below require.
    if (!certificate || !serial || X509_set_version(certificate.get(), 2) != 1)
        return failed("no certificate");
    // A random serial, so that two certificates made for the same names never look alike to
    // a client that remembers one.
    if (BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        return failed("no serial number");
    if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()),
                       SystemClock::to_time_t(request.validFrom)) ||
        !ASN1_TIME_set(X509_getm_notAfter(certificate.get()),
                       SystemClock::to_time_t(request.validUntil)))
        return failed("no validity");
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // A common name may be at most 64 characters. A longer first name is replaced by fixed text
    // here but still appears among the alternative names.
    const std::string& commonName = request.names.front().size() <= 64
                                        ? request.names.front()
                                        : std::string("lumivista-server");
    // A length of -1 means the text runs to its terminating null. The issuer is the subject
    // itself, since the certificate is self-signed.
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("lumivista-server"), -1,
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1)
        return failed("no subject");

    Names names(GENERAL_NAMES_new());
    if (!names)
        return failed("no names");
    // Any name that isn't a host name or address stops the whole certificate, and the error names
    // it.
    for (const std::string& name : request.names) {
        if (!isCertificateName(name)) {
            error = "cannot make a certificate for \"" + name + "\": not a host name or address";
            return false;
        }
        if (!addName(names.get(), name))
            return failed("no name entry");
    }
    // A server's certificate and nothing more: no authority, so that it cannot vouch for
    // another, and browsers take it as the site's own.
    if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0,
                          X509V3_ADD_DEFAULT) != 1 ||
        !addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
        !addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(certificate.get(), NID_subject_key_identifier, "hash"))
        return failed("no extensions");
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return failed("not signed");

    const std::string keyText = pemOf(
        [](BIO* bio, const void* object) {
            // The key is written with no cipher or passphrase, so only the file's 0600 mode
            // protects it.
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(const_cast<void*>(object)),
                                            nullptr, nullptr, 0, nullptr, nullptr);
        },
        key.get());
    const std::string certificateText = pemOf(
        [](BIO* bio, const void* object) {
            return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(object)));
        },
        certificate.get());
    if (keyText.empty() || certificateText.empty())
        return failed("not written as PEM");
    // The key first: a certificate on disk always has its key beside it.
    if (!replaceFile(keyFile, keyText)) {
        error = "cannot write " + keyFile.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!replaceFile(certificateFile, certificateText)) {
        error = "cannot write " + certificateFile.string() + ": " + std::strerror(errno);
        return false;
    }
    // Only the certificate's folder is synced. It is the one folder both files share when they sit
    // side by side.
    syncFolder(certificateFile.parent_path());
    return true;
}

std::optional<CertificateSummary> readCertificate(const fs::path& file, std::string& error) {
    // readPemFile fills `error` itself when the file cannot be read.
    const auto text = readPemFile(file, error);
    if (!text)
        return std::nullopt;
    ERR_clear_error();
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    // Only the first certificate in the text is read, and any others are ignored.
    Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    if (!certificate) {
        error =
            "no PEM certificate can be read from " + file.string() + " (" + openSslReason() + ")";
        return std::nullopt;
    }
    CertificateSummary summary;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The SHA-256 digest is taken over the certificate's DER encoding.
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        error = "cannot take the fingerprint of " + file.string();
        return std::nullopt;
    }
    summary.fingerprint = hexFingerprint(digest, length);
    summary.validFrom = timeOf(X509_get0_notBefore(certificate.get()));
    summary.validUntil = timeOf(X509_get0_notAfter(certificate.get()));
    Names names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
    // Checking `names` in the loop condition means a certificate without alternative names yields
    // an empty list.
    for (int at = 0; names && at < sk_GENERAL_NAME_num(names.get()); ++at) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), at);
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        const auto* bytes = ASN1_STRING_get0_data(value);
        const int size = ASN1_STRING_length(value);
        if (type == GEN_DNS) {
            summary.names.emplace_back(reinterpret_cast<const char*>(bytes),
                                       static_cast<std::size_t>(size));
        } else if (type == GEN_IPADD && (size == 4 || size == 16)) {
            char address[INET6_ADDRSTRLEN];
            if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, address, sizeof address))
                summary.names.emplace_back(address);
        }
    }
    return summary;
}

std::optional<SelfSignedFiles> selfSignedCertificate(const fs::path& dataFolder,
                                                     const std::vector<std::string>& names,
                                                     std::string& error) {
    // `made` stays false when an existing pair is reused.
    SelfSignedFiles files{dataFolder / keyName, dataFolder / certificateName, false};
    // Both there: the pair of an earlier start, whose key the listener checks is still ours
    // and private. Either missing: a start that ended between the two was never served, and
    // a new pair replaces what is left.
    if (fileExists(files.key) && fileExists(files.certificate))
        return files;
    CertificateRequest request;
    request.names = names;
    // An hour back, for a client whose clock is a little behind; ten years on, as long as a
    // user who trusted it would want to keep it.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(SystemClock::now());
    request.validFrom = now - std::chrono::hours(1);
    // 3653 days cover ten years, leap days included.
    request.validUntil = now + std::chrono::hours(24 * 3653);
    if (!makeSelfSignedCertificate(request, files.key, files.certificate, error))
        return std::nullopt;
    files.made = true;
    return files;
}
