#include "PasswordHasher.h"

#include <cerrno>
#include <sodium.h>

namespace {

// Releases the slot however the hash ends.
class Slot final {
public:
    explicit Slot(std::counting_semaphore<2>& running) : running(running) { running.acquire(); }
    ~Slot() { running.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::counting_semaphore<2>& running;
};

} // namespace

PasswordHasher::PasswordHasher(Cost cost) : cost(cost) {}

PasswordHasher::Cost PasswordHasher::cheapest() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::optional<std::string> PasswordHasher::hash(std::string_view password) {
    if (sodium_init() < 0)
        return std::nullopt;
    char encoded[crypto_pwhash_STRBYTES];
    Slot slot(running);
    if (crypto_pwhash_str_alg(encoded, password.data(), password.size(), cost.passes,
                              cost.memoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(encoded);
}

PasswordHasher::Verdict PasswordHasher::verify(const std::string& encodedHash,
                                               std::string_view password) {
    if (sodium_init() < 0)
        return Verdict::Failed;
    Slot slot(running);
    ++verified;
    errno = 0;
    if (crypto_pwhash_str_verify(encodedHash.c_str(), password.data(), password.size()) == 0)
        return Verdict::Match;
    // libsodium gives -1 both for a wrong password and for a hash it could not compute; only
    // a definite mismatch sets EINVAL. Anything else (no memory, a stored hash it cannot read)
    // is the service's own trouble and must not pass for a wrong password.
    return errno == EINVAL ? Verdict::Mismatch : Verdict::Failed;
}
