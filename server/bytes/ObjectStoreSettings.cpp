#include "ObjectStoreSettings.h"

#include "FileDescriptor.h"

#include <charconv>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest settings file read; it holds four short lines.
constexpr std::size_t fileLimit = 16 * 1024;

// S3's rule for bucket names usable in a path: 3 to 63 of a-z, 0-9, '.' and '-', starting and
// ending with a letter or digit.
bool validBucket(std::string_view name) {
    if (name.size() < 3 || name.size() > 63)
        return false;
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    for (const char c : name) {
        if (!alphanumeric(c) && c != '.' && c != '-')
            return false;
    }
    // For example "my.bucket-1" passes, while "-abc" and "abc." fail here although each of their
    // characters is allowed.
    return alphanumeric(name.front()) && alphanumeric(name.back());
}

bool printable(std::string_view text) {
    for (const char c : text) {
        // Only visible ASCII from '!' to '~' passes, so a space, a tab or a control byte is
        // refused. A byte of 0x80 or more is refused too, whether char is signed (then it reads
        // negative) or unsigned.
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// http://host[:port][/]: a name, an IPv4 address, or an IPv6 one in brackets.
bool parseEndpoint(std::string_view url, S3Settings& store, std::string& error) {
    constexpr std::string_view scheme = "http://";
    if (url.starts_with("https://")) {
        error = "AWS_ENDPOINT_URL: HTTPS endpoints are not supported yet; give an http:// "
                "endpoint on a trusted network";
        return false;
    }
    if (!url.starts_with(scheme)) {
        error = "AWS_ENDPOINT_URL must be http://host[:port]";
        return false;
    }
    url.remove_prefix(scheme.size());
    if (url.ends_with('/'))
        url.remove_suffix(1);
    std::string_view host = url;
    std::string_view port;
    // An IPv6 address holds colons, so only a colon after the bracket starts the port:
    // "[::1]:9000" gives host "::1" and port "9000".
    if (url.starts_with('[')) {
        const auto close = url.find(']');
        if (close == std::string_view::npos) {
            error = "AWS_ENDPOINT_URL: an IPv6 address lacks its closing bracket";
            return false;
        }
        host = url.substr(1, close - 1);
        const std::string_view rest = url.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            error = "AWS_ENDPOINT_URL must be http://host[:port], without a path";
            return false;
        }
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const auto colon = url.find(':'); colon != std::string_view::npos) {
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    // The host may not carry a path, query, fragment, user part or bracket: "user@host" is
    // refused, and so is "[]", which leaves an empty host.
    if (host.empty() || !printable(host) ||
        host.find_first_of("/?#@[]") != std::string_view::npos) {
        error = "AWS_ENDPOINT_URL must be http://host[:port], without a path";
        return false;
    }
    // An empty port keeps 80, as in "host:" or "[::1]:".
    unsigned number = 80;
    if (!port.empty()) {
        const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
        // from_chars accepts no sign or blank, and 0 and anything above 65535 are refused, so the
        // cast below keeps the number.
        if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() || number == 0 ||
            number > 65535) {
            error = "AWS_ENDPOINT_URL has no valid port";
            return false;
        }
    }
    store.host = std::string(host);
    store.port = static_cast<std::uint16_t>(number);
    return true;
}

// The file's KEY=VALUE lines, if it is a regular file of this user's that no one else may read
// or write.
bool readPrivateFile(const std::filesystem::path& path, std::map<std::string, std::string>& values,
                     std::string& error) {
    // O_NOFOLLOW refuses a link as the file's last component, and O_NONBLOCK keeps a FIFO from
    // holding up the open. fstat then checks the very file that is read.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = path.string() + " cannot be read as a regular file";
        return false;
    }
    // Any group or other permission bit fails: 0640 is refused and 0600 passes. The owner must be
    // the effective user.
    if ((status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
        error = path.string() +
                " holds secrets, so it must be this user's own and readable by no one else "
                "(chmod 600)";
        return false;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = path.string() + " cannot be read";
            return false;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        // Checked after each read, so at most fileLimit plus one buffer's worth is held before the
        // file is refused.
        if (text.size() > fileLimit) {
            error = path.string() + " is too long for a settings file";
            return false;
        }
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A trailing '\r' is dropped so CRLF files parse, and a last line without '\n' is still
        // read.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || line.starts_with('#'))
            continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            error = path.string() + " holds a line that is not KEY=VALUE";
            return false;
        }
        // The split is at the first '=', so "KEY=a=b" gives the value "a=b". The key is not
        // trimmed, and a repeated key keeps its last value.
        values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    }
    return true;
}

} // namespace

bool ObjectStoreSettings::load(std::string_view address,
                               const std::function<const char*(const char* name)>& environment,
                               const std::optional<std::filesystem::path>& file,
                               ObjectStoreSettings& settings, std::string& error) {
    constexpr std::string_view scheme = "s3://";
    std::string_view bucket = address;
    if (bucket.starts_with(scheme))
        bucket.remove_prefix(scheme.size());
    // The prefix is tested on `address`, because `bucket` stays whole without it, and a bare
    // "mybucket" must still fail.
    if (!address.starts_with(scheme) || !validBucket(bucket)) {
        error = "--objects must be s3://bucket, with a bucket name of 3 to 63 lower-case letters, "
                "digits, dots and hyphens";
        return false;
    }

    std::map<std::string, std::string> values;
    // With a file, the environment is never consulted, so the two sources never mix.
    if (file) {
        if (!readPrivateFile(*file, values, error))
            return false;
    }
    const std::string source = file ? file->string() : std::string("the environment");
    const auto value = [&](const char* name, std::string& into) {
        if (file) {
            const auto found = values.find(name);
            if (found != values.end())
                into = found->second;
        } else if (const char* text = environment(name)) {
            into = text;
        }
        // `into` is left alone when the name is absent, and a present but empty value such as
        // "AWS_REGION=" counts as missing too.
        if (into.empty()) {
            error = std::string(name) + " is missing from " + source;
            return false;
        }
        if (!printable(into)) {
            error = std::string(name) + " in " + source + " holds a blank or a control character";
            return false;
        }
        return true;
    };

    ObjectStoreSettings loaded;
    loaded.bucket = std::string(bucket);
    std::string endpoint;
    // Checked in this order, the endpoint is parsed before the region is read, and the first
    // failure stops the chain with only its own error.
    if (!value("AWS_ENDPOINT_URL", endpoint) || !parseEndpoint(endpoint, loaded.store, error) ||
        !value("AWS_REGION", loaded.store.region) ||
        !value("AWS_ACCESS_KEY_ID", loaded.store.accessKey) ||
        !value("AWS_SECRET_ACCESS_KEY", loaded.store.secretKey))
        return false;
    settings = std::move(loaded);
    return true;
}
