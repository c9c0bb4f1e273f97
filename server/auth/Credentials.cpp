#include "Credentials.h"

#include "AccountName.h"

#include <algorithm>
#include <sodium.h>

namespace {

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

// The subjects whose attempts are counted: an account name as sent, or a terminal. The first
// byte keeps the two apart.
std::string nameSubject(std::string_view name) {
    return "n" + std::string(name);
}

std::string terminalSubject(std::string_view terminalHash) {
    return "t" + std::string(terminalHash);
}

} // namespace

Credentials::Credentials(RecordStore& records, PasswordHasher& hasher, Clock clock)
    : records(records), hasher(hasher), clock(std::move(clock)) {
    if (sodium_init() < 0)
        std::abort();
    // A key of this run's own: the remembered digests are worthless outside this process.
    crypto_generichash_keygen(digestKey);
    standIn = hasher.hash(newTerminalId()).value_or("");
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
                                        std::string_view email, std::string_view address) {
    // The cheap refusals come before the hash, so that asking for a taken name costs none.
    RecordStore::Account existing;
    if (const Outcome lookup = outcomeOf(records.findAccount(account, existing));
        lookup != Outcome::Mismatch)
        return {lookup == Outcome::Done ? Outcome::NameTaken : Outcome::Failed, {}, 0};
    const std::string skeleton = skeletonOf(account);
    if (skeleton.empty())
        return {};
    if (const Outcome lookup = outcomeOf(records.findSkeleton(skeleton));
        lookup != Outcome::Mismatch)
        return {lookup == Outcome::Done ? Outcome::LookAlike : Outcome::Failed, {}, 0};
    if (!address.empty()) {
        std::lock_guard guard(mutex);
        if (!takeCreation(address))
            return {Outcome::Throttled, {}, 0};
    }
    const auto hash = hasher.hash(password);
    if (!hash)
        return {};
    std::string terminalId = newTerminalId();
    switch (records.createAccount(account, skeleton, email, *hash, terminalHash(terminalId))) {
    case RecordStore::Creation::Created:
        return {Outcome::Done, std::move(terminalId), 0};
    case RecordStore::Creation::NameTaken:
        return {Outcome::NameTaken, {}, 0};
    case RecordStore::Creation::LookAlike:
        return {Outcome::LookAlike, {}, 0};
    case RecordStore::Creation::Failed:
        break;
    }
    return {};
}

Credentials::Issued Credentials::signIn(std::string_view account, std::string_view password) {
    RecordStore::Account found;
    const Outcome verified = verifyNamed(account, password, found);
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
    const std::string terminal = terminalHash(terminalId);
    if (const Outcome lookup = outcomeOf(records.findTerminal(found.id, terminal));
        lookup != Outcome::Done)
        return {lookup, {}, 0};
    // A valid terminal id is a 128-bit secret of the device's own: its attempts are its own.
    const Outcome verified = verify(found, password, terminalSubject(terminal));
    return {verified, {}, verified == Outcome::Done ? found.id : 0};
}

Credentials::Outcome Credentials::checkPassword(std::string_view account,
                                                std::string_view password) {
    RecordStore::Account found;
    return verifyNamed(account, password, found);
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

Credentials::Outcome Credentials::verifyNamed(std::string_view name, std::string_view password,
                                              RecordStore::Account& found) {
    const std::string subject = nameSubject(name);
    switch (records.findAccount(name, found)) {
    case RecordStore::Lookup::Found:
        return verify(found, password, subject);
    case RecordStore::Lookup::Missing:
        break;
    case RecordStore::Lookup::Failed:
        return Outcome::Failed;
    }
    // A name that does not exist is answered as a wrong password is, after the same one hash
    // and from the same allowance, so that neither the answer nor its time tells it apart.
    {
        std::lock_guard guard(mutex);
        if (const Outcome taken = takeGuess(subject); taken != Outcome::Done)
            return taken;
    }
    if (standIn.empty() ? !hasher.hash(password)
                        : hasher.verify(standIn, password) == PasswordHasher::Verdict::Failed) {
        std::lock_guard guard(mutex);
        giveBack(subject);
        return Outcome::Failed;
    }
    return Outcome::Mismatch;
}

Credentials::Outcome Credentials::verify(const RecordStore::Account& account,
                                         std::string_view password, const std::string& subject) {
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
        if (const Outcome taken = takeGuess(subject); taken != Outcome::Done)
            return taken;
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
        giveBack(subject);
        return Outcome::Failed;
    }
    // The right password gives the subject its allowance back; a record that stays only
    // costs the attempts it already counted.
    records.forgetAttempts(subject);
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
    // A change of the credentials made through another instance shows here alone.
    const std::int64_t version = account.credentialsVersion;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&version),
                              sizeof version);
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash_final(&state, digest, sizeof digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::int64_t Credentials::seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

void Credentials::refill(Allowance& allowance, unsigned allowed, std::int64_t interval,
                         std::int64_t now) {
    allowance.left = std::min(allowance.left, allowed);
    // A clock set back counts from now on rather than never.
    if (now < allowance.since) {
        allowance.since = now;
        return;
    }
    // One attempt has come back for each whole interval since they were last counted.
    const std::int64_t back = (now - allowance.since) / interval;
    if (back >= static_cast<std::int64_t>(allowed - allowance.left)) {
        allowance.left = allowed;
        allowance.since = now;
    } else {
        allowance.left += static_cast<unsigned>(back);
        allowance.since += back * interval;
    }
}

Credentials::Outcome Credentials::takeGuess(const std::string& subject) {
    // Counted in the records before the hash, so that a guess that a crash or a restart
    // interrupts still counts; in one step, so that guesses sent to several instances at once
    // are each counted.
    switch (records.takeAttempt(subject, allowedGuesses, guessInterval.count(), seconds())) {
    case RecordStore::Taking::Taken:
        return Outcome::Done;
    case RecordStore::Taking::None:
        return Outcome::Throttled;
    case RecordStore::Taking::Failed:
        break;
    }
    return Outcome::Failed;
}

void Credentials::giveBack(const std::string& subject) {
    records.giveAttemptBack(subject, allowedGuesses);
}

bool Credentials::takeCreation(std::string_view address) {
    const std::int64_t now = seconds();
    const std::int64_t interval = creationInterval.count();
    if (creations.size() >= addressLimit && !creations.contains(std::string(address))) {
        // Addresses with their whole allowance back need no entry; past the limit even then,
        // start afresh rather than grow.
        std::erase_if(creations, [&](const auto& entry) {
            Allowance counted = entry.second;
            refill(counted, allowedCreations, interval, now);
            return counted.left == allowedCreations;
        });
        if (creations.size() >= addressLimit)
            creations.clear();
    }
    Allowance& allowance =
        creations.try_emplace(std::string(address), Allowance{allowedCreations, now}).first->second;
    refill(allowance, allowedCreations, interval, now);
    if (allowance.left == 0)
        return false;
    --allowance.left;
    return true;
}
