/*
 * Keeps web sessions in a map keyed by a hash of each token, guarded by one mutex, with expiry
 * measured on the injected clock. open issues a random token and stores the account with a second
 * fresh token. find hashes the presented token, erases an expired entry it meets, and returns a
 * copy of the session. close removes the entry if one exists.
 */
#include "SessionTable.h"

#include <algorithm>
#include <cstdlib>
#include <sodium.h>

// Raising both limits to at least 1 ensures that whenever open evicts, there is an entry to
// remove.
SessionTable::SessionTable(std::chrono::seconds lifetime, Clock clock, std::size_t capacity,
                           std::size_t perAccount)
    : lifetime(lifetime), clock(std::move(clock)), capacity(std::max<std::size_t>(capacity, 1)),
      perAccount(std::max<std::size_t>(perAccount, 1)) {
    // Without a working random source no token would be safe to hand out.
    if (sodium_init() < 0)
        std::abort();
}

std::string SessionTable::open(const std::string& account) {
    std::string token = newToken();
    // The token and the time are produced before locking, so the locked part stays short; expired
    // entries go first so that they count toward neither limit.
    const auto now = clock();
    const std::lock_guard lock(mutex);
    dropExpired(now);
    const auto sooner = [](const auto& left, const auto& right) {
        return left.second.expires < right.second.expires;
    };
    // The account's own oldest session makes room for its new one.
    std::size_t own = 0;
    auto ownOldest = entries.end();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (entry->second.session.account != account)
            continue;
        ++own;
        if (ownOldest == entries.end() || sooner(*entry, *ownOldest))
            ownOldest = entry;
    }
    // One eviction per insertion keeps the table within capacity: at the default limit, an account
    // holding 20 sessions loses its soonest-expiring one, and otherwise a full table loses the
    // soonest-expiring entry of all.
    if (own >= perAccount)
        entries.erase(ownOldest);
    else if (entries.size() >= capacity)
        // Full of live sessions of many accounts: the one closest to its end makes room.
        entries.erase(std::min_element(entries.begin(), entries.end(), sooner));
    entries[key(token)] = Entry{Session{account, newToken()}, now + lifetime};
    return token;
}

std::optional<SessionTable::Session> SessionTable::find(std::string_view token) {
    if (token.empty())
        return std::nullopt;
    const std::string hashed = key(token);
    const auto now = clock();
    const std::lock_guard lock(mutex);
    const auto found = entries.find(hashed);
    if (found == entries.end())
        return std::nullopt;
    // An entry whose expiry equals now already counts as expired, as in dropExpired.
    if (found->second.expires <= now) {
        entries.erase(found);
        return std::nullopt;
    }
    return found->second.session;
}

WebSessions::Lookup SessionTable::find(std::string_view token, Session& found) {
    auto session = find(token);
    if (!session)
        return Lookup::Missing;
    found = std::move(*session);
    return Lookup::Found;
}

bool SessionTable::close(std::string_view token) {
    const std::string hashed = key(token);
    const std::lock_guard lock(mutex);
    entries.erase(hashed);
    // Returns true whether or not the token named a session.
    return true;
}

std::string SessionTable::newToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool SessionTable::sameToken(std::string_view left, std::string_view right) {
    // An empty left token never matches, not even an empty right one.
    return !left.empty() && left.size() == right.size() &&
           sodium_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string SessionTable::key(std::string_view token) {
    unsigned char hash[crypto_generichash_BYTES];
    // Unkeyed generic hash; its raw binary bytes become the map key.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

void SessionTable::dropExpired(std::chrono::steady_clock::time_point now) {
    std::erase_if(entries, [now](const auto& entry) { return entry.second.expires <= now; });
}
