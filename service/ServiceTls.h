#pragma once

#include "HttpConnection.h"
#include "ServiceAddress.h"

class SettingsStore;

// The TLS options for exchanges with the service at `address`: none for an http address; for
// an https one, the private authorities file (LUMIVISTA_CA_FILE when set, else the hive's
// "authorityFile") and the fingerprint the user trusted for that service. Every request to
// the service takes its options from here, so that an https address is never reached in plain
// HTTP.
http::TlsOptions TlsOptionsFor(const ServiceAddress& address, const SettingsStore& settings);
