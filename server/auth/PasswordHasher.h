#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

// Argon2id password hashes (libsodium's crypto_pwhash_str), at most two computed at once so
// that a burst of sign-ins cannot take all of the machine's memory and cores.
// The defaults follow the OWASP minimum for Argon2id: 19 MiB and two passes.
struct PasswordCost {
    std::uint64_t passes = 2;
    std::size_t memoryBytes = std::size_t{19} << 20;
};

// Its two operations are virtual so that a test can count the hashes and hold them.
class PasswordHasher {
public:
    using Cost = PasswordCost;

    enum class Verdict { Match, Mismatch, Failed };

    explicit PasswordHasher(Cost cost = Cost());
    virtual ~PasswordHasher() = default;
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    // The lowest cost libsodium accepts, for tests.
    static Cost cheapest();

    // The encoded hash (algorithm, cost and salt included), or nothing when hashing failed
    // (out of memory, or libsodium could not start).
    virtual std::optional<std::string> hash(std::string_view password);
    virtual Verdict verify(const std::string& encodedHash, std::string_view password);
    // How many verifications have been computed so far.
    std::uint64_t verifications() const { return verified.load(); }

private:
    Cost cost;
    std::atomic<std::uint64_t> verified{0};
    std::counting_semaphore<2> running{2};
};
