/*
 * Turns the server's command-line arguments into a ServerOptions and gives its help text. parse
 * reads the arguments once, each as "--name=value" or "--name value", and stops at the first
 * unknown name, missing value or bad value, setting error and returning with the fields read so
 * far. Once every argument is read, it checks the options that depend on each other (the TLS ones,
 * the objects settings). It then fills in derived defaults: the per-address share of a low
 * connection cap, the self-signed certificate's names, and the data folder from XDG_DATA_HOME or
 * HOME.
 */
#include "ServerOptions.h"

#include "Certificates.h"
#include "PostgresPool.h"
#include "TrustedProxies.h"

#include <algorithm>
#include <charconv>

namespace {

// Succeeds only when from_chars reads the whole text as a Number that fits its type: "12x" stops
// at the x and "70000" overflows a 16-bit port, so both fail, as does a leading "+" or space; a
// minus sign fails for unsigned types.
template <class Number> bool parseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Seconds, possibly with a fraction: "30", "0.25".
bool parseSeconds(std::string_view text, std::chrono::milliseconds& value) {
    // from_chars for a double also takes exponents such as "1e1"; the !(seconds > 0) test rejects
    // zero, negatives and NaN alike, and the upper bound caps a timeout at one day.
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
        seconds > 86400)
        return false;
    value = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
    return value.count() > 0;
}

// "ADDRESS:PORT", the address in brackets when it is IPv6.
bool parseListen(std::string_view text, std::string& address, std::uint16_t& port) {
    // The last colon separates the port, so an IPv6 address keeps its own colons: "[::1]:8080"
    // splits into "[::1]" and 8080, and the brackets are then dropped. The host is not checked
    // here to be an address; ":8080" and "[]:8080" fail as empty.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parseNumber(text.substr(colon + 1), port))
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return false;
    address = std::string(host);
    return true;
}

} // namespace

// environment is asked only for XDG_DATA_HOME and HOME, and only when no --data was given, so a
// test can pass a lookup that returns nothing.
ServerOptions ServerOptions::parse(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment) {
    ServerOptions options;
    bool perAddressGiven = false;
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        std::string name = arguments[at];
        std::optional<std::string> value;
        // Only a "--" name is split at its first '=', so "--data=a=b" gives the value "a=b", while
        // "-h=x" stays whole and is refused as unknown. "--data=" gives an empty value, which the
        // checks below refuse.
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Help wins over everything before it, and nothing after it is read, so "--bogus -h"
        // reports the unknown option while "-h --bogus" shows help.
        if (name == "-h" || name == "--help") {
            options.help = true;
            return options;
        }
        // With "=value" this flag falls through to the lookup below, where it is not listed, so
        // "--tls-self-signed=yes" is an unknown option.
        if (name == "--tls-self-signed" && !value) {
            options.tlsSelfSigned = true;
            continue;
        }
        static const std::vector<std::string> valued = {"--listen",          "--data",
                                                        "--base-path",       "--max-upload",
                                                        "--keep-free",       "--max-connections",
                                                        "--max-per-address", "--header-timeout",
                                                        "--body-timeout",    "--min-body-rate",
                                                        "--form-timeout",    "--hash-passes",
                                                        "--hash-memory",     "--tls-cert",
                                                        "--tls-key",         "--tls-name",
                                                        "--records",         "--trusted-proxy",
                                                        "--objects",         "--objects-settings",
                                                        "--max-unsent"};
        if (std::find(valued.begin(), valued.end(), name) == valued.end()) {
            options.error = "unknown option: " + arguments[at];
            return options;
        }
        // The next argument is taken whatever it looks like: "--data --listen" makes the data
        // folder "--listen", and --listen then no longer counts as an option.
        if (!value) {
            if (at + 1 == arguments.size()) {
                options.error = name + " needs a value";
                return options;
            }
            value = arguments[++at];
        }
        bool valid = true;
        if (name == "--records") {
            // Not repeated in the refusal: it may hold the very password it must not.
            std::string why;
            if (!PostgresPool::checkUrl(*value, why)) {
                options.error = "--records takes a postgresql:// URL of the database (without "
                                "it the records stay in the data folder): " +
                                why;
                return options;
            }
            options.records = *value;
        } else if (name == "--objects") {
            if (!value->starts_with("s3://") || value->size() == 5) {
                options.error = "--objects takes the bucket as s3://BUCKET (the store's address "
                                "and keys come from AWS_ENDPOINT_URL, AWS_REGION, "
                                "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or from the file "
                                "given with --objects-settings)";
                return options;
            }
            options.objects = *value;
        } else if (name == "--objects-settings") {
            valid = !value->empty();
            options.objectsSettings = *value;
        } else if (name == "--listen") {
            valid = parseListen(*value, options.address, options.port);
        } else if (name == "--data") {
            valid = !value->empty();
            options.data = *value;
        } else if (name == "--base-path") {
            // Said with or without the slashes around it; kept as "/path" or "".
            std::string path = *value;
            // "photos/" becomes "/photos", "/" becomes "", and "//a//" becomes "//a": only
            // trailing slashes are dropped, and a leading one is added when missing.
            while (!path.empty() && path.back() == '/')
                path.pop_back();
            if (!path.empty() && path.front() != '/')
                path.insert(path.begin(), '/');
            valid = path.find_first_of("?# \r\n") == std::string::npos;
            options.basePath = path;
        } else if (name == "--max-upload") {
            std::uint64_t bytes = 0;
            // Zero is refused here, whereas --keep-free, --max-unsent and --min-body-rate accept 0
            // (for the body rate, 0 means no minimum, as the usage text says).
            valid = parseNumber(*value, bytes) && bytes > 0;
            options.maximumUpload = bytes;
        } else if (name == "--keep-free") {
            valid = parseNumber(*value, options.keepFree);
        } else if (name == "--max-unsent") {
            valid = parseNumber(*value, options.maximumUnsent);
        } else if (name == "--max-connections") {
            valid =
                parseNumber(*value, options.maximumConnections) && options.maximumConnections > 0;
        } else if (name == "--max-per-address") {
            valid = parseNumber(*value, options.maximumPerAddress) && options.maximumPerAddress > 0;
            // Recorded even when the value is bad, which is harmless because a bad value returns
            // just below.
            perAddressGiven = true;
        } else if (name == "--min-body-rate") {
            valid = parseNumber(*value, options.minimumBodyRate);
        } else if (name == "--form-timeout") {
            valid = parseSeconds(*value, options.formTimeout);
        } else if (name == "--header-timeout") {
            valid = parseSeconds(*value, options.headerTimeout);
        } else if (name == "--body-timeout") {
            valid = parseSeconds(*value, options.bodyTimeout);
        } else if (name == "--tls-cert") {
            valid = !value->empty();
            options.tlsCertificate = *value;
        } else if (name == "--tls-key") {
            valid = !value->empty();
            options.tlsKey = *value;
        } else if (name == "--tls-name") {
            valid = isCertificateName(*value);
            if (valid)
                options.tlsNames.push_back(*value);
        } else if (name == "--trusted-proxy") {
            // One address, as the proxy's connections come from it: not a name, which could
            // change under the service, nor a range, which is easily given too wide.
            std::string_view text = *value;
            // "[::1]" and "::1" are taken alike. Unlike --records, the refused value is echoed
            // back in the message, as it is only an address.
            if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
                text = text.substr(1, text.size() - 2);
            const auto address = TrustedProxies::canonical(text);
            // canonical must yield an address, and the unspecified addresses are refused since no
            // proxy's connections come from them.
            if (!address || *address == "0.0.0.0" || *address == "::") {
                options.error = "--trusted-proxy takes the proxy's IPv4 or IPv6 address, as "
                                "its connections come from (no name, range or port): " +
                                *value;
                return options;
            }
            options.trustedProxies.push_back(*address);
        } else if (name == "--hash-passes") {
            valid = parseNumber(*value, options.hashPasses) && options.hashPasses >= 1;
        } else if (name == "--hash-memory") {
            // Passes must be at least 1, and memory between 1 and 4096 MiB inclusive; the usage
            // text gives 2 and 19 as defaults.
            valid = parseNumber(*value, options.hashMemoryMiB) && options.hashMemoryMiB >= 1 &&
                    options.hashMemoryMiB <= 4096;
        }
        if (!valid) {
            options.error = "not a valid value for " + name + ": " + *value;
            return options;
        }
    }
    // Under a low cap the default share would let one address take every connection, and
    // everybody else wait: a quarter of the cap then, which is the default share at 64.
    if (!perAddressGiven && options.maximumConnections < 64)
        options.maximumPerAddress = std::max<std::size_t>(1, options.maximumConnections / 4);
    // Checked before the pairing rule, so "--tls-self-signed --tls-cert x" reports this conflict
    // rather than the missing key.
    if (options.tlsSelfSigned && (!options.tlsCertificate.empty() || !options.tlsKey.empty())) {
        options.error = "--tls-self-signed makes its own certificate: give it or --tls-cert and "
                        "--tls-key, not both";
        return options;
    }
    // True when exactly one of certificate and key was given.
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        options.error = "--tls-cert and --tls-key go together";
        return options;
    }
    if (options.objectsSettings && options.objects.empty()) {
        options.error = "--objects-settings says how to reach the bucket given with --objects";
        return options;
    }
    if (!options.tlsNames.empty() && !options.tlsSelfSigned) {
        options.error = "--tls-name names what --tls-self-signed makes a certificate for";
        return options;
    }
    // The names a client on this machine uses; a name on the network is given with
    // --tls-name. Never 0.0.0.0, which no client connects to.
    if (options.tlsSelfSigned && options.tlsNames.empty())
        options.tlsNames = {"localhost", "127.0.0.1"};
    // XDG_DATA_HOME is used only when it is absolute, and otherwise HOME; a relative or empty
    // XDG_DATA_HOME falls back to HOME. With neither set, error is filled in, but the options are
    // still returned by the same final line.
    if (options.data.empty()) {
        const auto dataHome = environment("XDG_DATA_HOME");
        const auto home = environment("HOME");
        if (dataHome && !dataHome->empty() && dataHome->front() == '/')
            options.data = std::filesystem::path(*dataHome) / "lumivista-server";
        else if (home && !home->empty())
            options.data = std::filesystem::path(*home) / ".local" / "share" / "lumivista-server";
        else
            options.error = "no data folder: set HOME or give --data";
    }
    return options;
}

// The defaults this text names (port, 1 GiB, 16 GiB, 256, 16, 30, 10, 1024, 2, 19) are written out
// by hand, not read from the fields, so a changed default must be changed here as well.
std::string ServerOptions::usage() {
    return R"(Usage: lumivista-server [OPTION]...
A small self-hosted photo service that Lumivista and lumivista-publish publish to.

  --listen ADDRESS:PORT   where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6;
                          0.0.0.0:8080 for every network, e.g. for a phone on the LAN)
  --data DIR              the data folder (default ${XDG_DATA_HOME:-$HOME/.local/share}/
                          lumivista-server), created with mode 0700
  --base-path PATH        the path before /upload (default none: POST /upload)
  --records URL           keep the account and photo records in PostgreSQL, which several
                          instances of the service may share: postgresql://USER@HOST/DATABASE
                          (libpq's URL). The password goes in PGPASSWORD or ~/.pgpass, never
                          in the URL. Default: records.sqlite in the data folder
  --objects s3://BUCKET   keep the photos' bytes in this bucket of an S3-compatible store,
                          which several instances of the service may share. The store's
                          address and keys come from AWS_ENDPOINT_URL, AWS_REGION,
                          AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, never from the command
                          line. Default: the data folder
  --objects-settings FILE read those four as KEY=VALUE lines from FILE instead, which only its
                          owner may read or write
  --max-upload BYTES      the largest file taken (default: no fixed limit)
  --keep-free BYTES       refuse a file that would leave less free on the data folder's
                          disk (default 1073741824, 1 GiB)
  --max-unsent BYTES      the bytes one account's resumable uploads may have announced but
                          not sent yet, beyond its first upload (default 17179869184, 16 GiB).
                          Besides, an account may announce at most half of the free space
                          (above --keep-free) that the other accounts' announcements leave,
                          and an upload that has received no byte for 10 minutes stops
                          counting until it goes on
  --max-connections N     connections served at once (default 256); more wait
  --max-per-address N     connections one client address may hold (default 16, or a quarter
                          of --max-connections when that is below 64); more are closed at once
  --trusted-proxy ADDRESS a load balancer in front of the service (an IPv4 or IPv6 address;
                          repeat for several): from it only, the last X-Forwarded-For entry
                          is the client's address, for the per-address limits and the log
  --header-timeout SECS   time for a request's head to arrive (default 30)
  --body-timeout SECS     time a request body may go without progress (default 30)
  --min-body-rate BYTES   after 10 s, the bytes per second a request body must keep up on
                          average (default 1024; 0 for no minimum)
  --form-timeout SECS     time for the whole body of a sign-in, a registration or a web
                          form, and for an upload's body up to the head of its first part
                          (default 10)
  --tls-cert FILE         serve HTTPS with this certificate (PEM, followed by the
                          authority's intermediate certificates, as in a "fullchain.pem")
  --tls-key FILE          the certificate's private key (PEM, without a passphrase); no
                          other user may read it
  --tls-self-signed       serve HTTPS with a self-signed certificate, made at the first start
                          in the data folder and kept; its SHA-256 fingerprint is printed at
                          every start, for clients to check when they are asked to trust it
  --tls-name NAME         a host name or IP address the self-signed certificate is made for;
                          repeat for several (default: localhost and 127.0.0.1)
  --hash-passes N         Argon2id passes for password hashes (default 2)
  --hash-memory MIB       Argon2id memory for password hashes (default 19)
  -h, --help              show this help

lumivista-server migrate --from DIR moves a service that ran on one machine into the records
and the photos' store these options give; see lumivista-server migrate --help.

One line per request goes to standard error. SIGINT or SIGTERM stops the service: requests
in flight get up to 30 seconds to finish.
)";
}
