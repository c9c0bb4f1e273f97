#pragma once

#include "PemFile.h"

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>

// OpenSSL's settings for the service's HTTPS side: TLS 1.2 and later, no compression, no
// renegotiation, and the service's own order among OpenSSL's default ciphers. The certificate
// file holds the service's certificate followed by the authority's intermediate ones (a "full
// chain"), the key file its private key, both in PEM; a key protected by a passphrase is
// refused, since nobody is there to type it. Null, with a reason, when either cannot be used.
std::unique_ptr<boost::asio::ssl::context> makeTlsContext(const std::filesystem::path& certificate,
                                                          const std::filesystem::path& key,
                                                          KeyOwner keyOwner, std::string& error);
