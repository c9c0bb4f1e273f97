#include "Credentials.h"

#include <sodium.h>

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

} // namespace

Credentials::Credentials(RecordStore& records, PasswordHasher& hasher, Clock clock)
    : records(records), hasher(hasher), clock(std::move(clock)) {
    if (sodium_init() < 0)
        std::abort();
    // A key of this run's own: the remembered digests are worthless outside this process.
    crypto_generichash_keygen(digestKey);
}

std::string Credentials::newTerminalId() {
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    return hexOf(random, sizeof random);
}

std::string Credentials::terminalHash(std::string_view terminalId) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(terminalId.data()),
                       terminalId.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Credentials::Issued Credentials::create(std::string_view account, std::string_view password,
                                        std::string_view email) {
    const auto hash = hasher.hash(password);
    if (!hash)
        return {};
    std::string terminalId = newTerminalId();
    switch (records.createAccount(account, email, *hash, terminalHash(terminalId))) {
    case RecordStore::Creation::Created:
        return {Outcome::Done, std::move(terminalId), 0};
    case RecordStore::Creation::NameTaken:
        return {Outcome::NameTaken, {}, 0};
    case RecordStore::Creation::Failed:
        break;
    }
    return {};
}

Credentials::Issued Credentials::signIn(std::string_view account, std::string_view password) {
    RecordStore::Account found;
    if (const Outcome lookup = outcomeOf(records.findAccount(account, found));
        lookup != Outcome::Done)
        return {lookup, {}, 0};
    const Outcome verified = verify(found, password);
    if (verified != Outcome::Done)
        return {verified, {}, 0};
    std::string terminalId = newTerminalId();
    if (!records.addTerminal(found.id, terminalHash(terminalId)))
        return {};
    return {Outcome::Done, std::move(terminalId), found.id};
}

Credentials::Issued Credentials::check(std::string_view account, std::string_view password,
                                       std::string_view terminalId) {
    RecordStore::Account found;
    if (const Outcome lookup = outcomeOf(records.findAccount(account, found));
        lookup != Outcome::Done)
        return {lookup, {}, 0};
    // The terminal first: it costs one indexed look-up, the password possibly a full hash.
    if (const Outcome lookup = outcomeOf(records.findTerminal(found.id, terminalHash(terminalId)));
        lookup != Outcome::Done)
        return {lookup, {}, 0};
    const Outcome verified = verify(found, password);
    return {verified, {}, verified == Outcome::Done ? found.id : 0};
}

Credentials::Outcome Credentials::checkPassword(std::string_view account,
                                                std::string_view password) {
    RecordStore::Account found;
    const Outcome lookup = outcomeOf(records.findAccount(account, found));
    return lookup == Outcome::Done ? verify(found, password) : lookup;
}

Credentials::Outcome Credentials::outcomeOf(RecordStore::Lookup lookup) {
    switch (lookup) {
    case RecordStore::Lookup::Found:
        return Outcome::Done;
    case RecordStore::Lookup::Missing:
        return Outcome::Mismatch;
    case RecordStore::Lookup::Failed:
        break;
    }
    return Outcome::Failed;
}

Credentials::Outcome Credentials::verify(const RecordStore::Account& account,
                                         std::string_view password) {
    // The stored hash is part of the key, so a changed password is never taken from memory.
    const std::string key = rememberedKey(account, password);
    {
        // A phone that publishes several files at once sends the same combination on several
        // connections together: they wait for the one hash in progress instead of each
        // computing its own, which would cost the same time and memory again for nothing.
        std::unique_lock lock(mutex);
        settled.wait(lock, [&] { return !verifying.contains(key); });
        if (remembered.contains(key))
            return Outcome::Done;
        // Taken before hashing, so that guesses sent all at once are counted all the same.
        if (!takeGuess(account.id))
            return Outcome::Throttled;
        verifying.insert(key);
    }
    const PasswordHasher::Verdict verdict = hasher.verify(account.passwordHash, password);
    std::lock_guard guard(mutex);
    verifying.erase(key);
    settled.notify_all();
    switch (verdict) {
    case PasswordHasher::Verdict::Match:
        break;
    case PasswordHasher::Verdict::Mismatch:
        // Not remembered: each attempt with a wrong password keeps paying a full hash.
        return Outcome::Mismatch;
    case PasswordHasher::Verdict::Failed:
        // The service's own trouble is no guess: the attempt is given back.
        if (const auto entry = guesses.find(account.id);
            entry != guesses.end() && entry->second.left < allowedGuesses)
            ++entry->second.left;
        return Outcome::Failed;
    }
    guesses.erase(account.id);
    // Past the limit, start afresh: the cost is one hash per account, not a refusal.
    if (remembered.size() >= rememberedLimit)
        remembered.clear();
    remembered.insert(key);
    return Outcome::Done;
}

std::string Credentials::rememberedKey(const RecordStore::Account& account,
                                       std::string_view password) const {
    crypto_generichash_state state;
    crypto_generichash_init(&state, digestKey, sizeof digestKey, crypto_generichash_BYTES);
    // Each field is preceded by its length, so that no two combinations run together.
    for (const std::string_view field :
         {std::string_view(account.name), std::string_view(account.passwordHash), password}) {
        const std::uint64_t length = field.size();
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length),
                                  sizeof length);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field.data()),
                                  field.size());
    }
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash_final(&state, digest, sizeof digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool Credentials::takeGuess(std::int64_t account) {
    const auto now = clock();
    Guesses& state = guesses.try_emplace(account, Guesses{allowedGuesses, now}).first->second;
    // One attempt has come back for each whole interval since they were last counted.
    const auto back = (now - state.since) / guessInterval;
    if (back >= allowedGuesses - state.left) {
        state.left = allowedGuesses;
        state.since = now;
    } else {
        state.left += static_cast<unsigned>(back);
        state.since += back * guessInterval;
    }
    if (state.left == 0)
        return false;
    --state.left;
    return true;
}
