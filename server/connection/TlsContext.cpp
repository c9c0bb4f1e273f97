#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace asio = boost::asio;

namespace {

// OpenSSL's own words for the last failure, after ours.
std::string withReason(std::string message, const boost::system::error_code& failure) {
    unsigned long code = ERR_get_error();
    std::string reason;
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = text;
    } else if (failure) {
        reason = failure.message();
    }
    ERR_clear_error();
    return reason.empty() ? message : message + " (" + reason + ")";
}

} // namespace

std::unique_ptr<asio::ssl::context> makeTlsContext(const std::filesystem::path& certificate,
                                                   const std::filesystem::path& key,
                                                   KeyOwner keyOwner, std::string& error) {
    const auto chain = readPemFile(certificate, error);
    if (!chain)
        return nullptr;
    const auto privateKey = readPrivateKeyFile(key, keyOwner, error);
    if (!privateKey)
        return nullptr;

    ERR_clear_error();
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Compression leaks what a body holds through its length (CRIME); renegotiation started
    // by a client costs the service a handshake each time the client asks.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression |
                         asio::ssl::context::single_dh_use);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // OpenSSL's default cipher list names DHE suites too; they need parameters, and the
    // built-in ones match the key's strength.
    SSL_CTX_set_dh_auto(native, 1);
    // A key with a passphrase would make OpenSSL ask for it on the terminal, and a service
    // started by the system has nobody there: no passphrase is given, and the key is refused.
    context->set_password_callback(
        [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });

    // The key before the certificate: OpenSSL drops a key that does not match the
    // certificate loaded after it, and the check below then says so in our words.
    boost::system::error_code failure;
    context->use_private_key(asio::buffer(*privateKey), asio::ssl::context::pem, failure);
    if (failure) {
        error = withReason(
            "no PEM private key without a passphrase can be read from " + key.string(), failure);
        return nullptr;
    }
    context->use_certificate_chain(asio::buffer(*chain), failure);
    if (failure) {
        error = withReason("no PEM certificate can be read from " + certificate.string(), failure);
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        error = "the private key " + key.string() + " does not belong to the certificate " +
                certificate.string();
        return nullptr;
    }
    return context;
}
