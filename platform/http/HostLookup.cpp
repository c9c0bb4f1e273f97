#include "HostLookup.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace http {

// What a lookup thread hands back. The thread holds it by shared pointer, so a lookup that
// outlives its cancelled connection still has somewhere to put its result.
struct HostLookup::Result {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::string> addresses;
    bool done = false;
};

std::vector<std::string> systemResolver(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        std::array<char, NI_MAXHOST> text{};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0,
                          NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text.data()) == addresses.end())
            addresses.emplace_back(text.data());
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::vector<std::string> HostLookup::run(const Resolver& resolver, const std::string& name,
                                         const std::atomic<bool>& cancelled) {
    auto lookup = std::make_shared<Result>();
    {
        std::lock_guard guard(mutex);
        pending = lookup;
    }
    try {
        std::thread([lookup, resolver, name] {
            std::vector<std::string> addresses;
            try {
                if (resolver)
                    addresses = resolver(name);
            } catch (...) {
                // Whatever a resolver throws must not end the process from this thread.
                addresses.clear();
            }
            std::lock_guard guard(lookup->mutex);
            lookup->addresses = std::move(addresses);
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread to look the name up on: as good as a name that does not resolve.
        return {};
    }
    std::unique_lock lock(lookup->mutex);
    lookup->finished.wait(lock, [&] { return lookup->done || cancelled; });
    return lookup->done ? std::move(lookup->addresses) : std::vector<std::string>();
}

void HostLookup::cancel() {
    std::shared_ptr<Result> lookup;
    {
        std::lock_guard guard(mutex);
        lookup = pending;
    }
    if (lookup) {
        // Under the lookup's mutex, so that the waiting run either sees the flag before it
        // waits or is already waiting when notified.
        std::lock_guard guard(lookup->mutex);
        lookup->finished.notify_all();
    }
}

} // namespace http
