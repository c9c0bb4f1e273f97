/*
 * Turns a service address and the stored settings into the TLS options for that service's
 * exchanges.
 */
#include "ServiceTls.h"

#include "SettingsStore.h"

#include <cstdlib>

http::TlsOptions TlsOptionsFor(const ServiceAddress& address, const SettingsStore& settings) {
    http::TlsOptions tls;
    tls.enabled = address.secure;
    if (!address.secure)
        return tls;
    // An empty variable counts as unset, so the stored authorities file is used; the trusted
    // fingerprint is read either way.
    if (const char* named = std::getenv("LUMIVISTA_CA_FILE"); named != nullptr && *named != '\0')
        tls.authorityFile = named;
    else
        tls.authorityFile = settings.getAuthorityFile();
    tls.trustedFingerprint = settings.getTrustedCertificate(address);
    return tls;
}
