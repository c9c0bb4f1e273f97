#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http {

// Looks up a host name and gives its addresses (numeric text, IPv4 or IPv6); an empty list
// means the name cannot be resolved. It may block: the connection runs it on a thread of its
// own that a cancelled connection leaves behind, so a lookup that hangs never delays teardown.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// getaddrinfo, for TCP.
std::vector<std::string> systemResolver(const std::string& host);

// One connection's name lookups: each runs on a detached thread of its own, and the connection
// waits for it unless it is cancelled meanwhile.
class HostLookup final {
public:
    // The addresses resolver gives for name; none when cancelled is set, or cancel is called,
    // before they come, or when no thread can be made.
    std::vector<std::string> run(const Resolver& resolver, const std::string& name,
                                 const std::atomic<bool>& cancelled);
    // From any thread, after setting the flag run watches: a waiting run returns at once.
    void cancel();

private:
    struct Result;
    std::mutex mutex;
    std::shared_ptr<Result> pending;
};

} // namespace http
