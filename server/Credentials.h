#pragma once

#include "PasswordHasher.h"
#include "RecordStore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// Accounts, passwords and terminal ids: creating an account, signing in, and checking that an
// upload's account, password and terminal id belong together. A combination once verified is
// remembered (as a keyed digest, never the password itself), so that a run of uploads pays
// for one password hash, not one each.
//
// Guessing is slowed per account: each password check that is not already remembered takes
// one of `allowedGuesses` attempts, and one attempt comes back every `guessInterval`. With
// none left a check is refused at once (Throttled), without a hash; a right password fills
// them up again. A device whose combination is remembered keeps publishing meanwhile.
class Credentials final {
public:
    enum class Outcome { Done, Mismatch, NameTaken, Throttled, Failed };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr unsigned allowedGuesses = 10;
    static constexpr std::chrono::seconds guessInterval{60};

    struct Issued {
        Outcome outcome = Outcome::Failed;
        std::string terminalId; // when Done
        std::int64_t account = 0;
    };

    Credentials(RecordStore& records, PasswordHasher& hasher,
                Clock clock = std::chrono::steady_clock::now);
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    // Terminal ids are 32 random hexadecimal characters; only their SHA-256 is stored.
    static std::string newTerminalId();
    static std::string terminalHash(std::string_view terminalId);

    // Done (with a terminal id), NameTaken or Failed. The fields are checked by the caller.
    Issued create(std::string_view account, std::string_view password, std::string_view email);
    // Done (with a new terminal id; the account's others stay valid), Mismatch, Throttled or
    // Failed.
    Issued signIn(std::string_view account, std::string_view password);
    // Done (with the account id), Mismatch, Throttled or Failed.
    Issued check(std::string_view account, std::string_view password, std::string_view terminalId);
    // Done, Mismatch, Throttled or Failed: the account and password alone, for the web sign-in.
    Outcome checkPassword(std::string_view account, std::string_view password);

private:
    // A store's look-up as an outcome: Done (found), Mismatch (no such record) or Failed.
    static Outcome outcomeOf(RecordStore::Lookup lookup);
    // Checks the password against the account's record, through the remembered digests.
    Outcome verify(const RecordStore::Account& account, std::string_view password);
    std::string rememberedKey(const RecordStore::Account& account, std::string_view password) const;
    // Takes one of the account's attempts; false when none is left. Under the mutex.
    bool takeGuess(std::int64_t account);

    struct Guesses {
        unsigned left = allowedGuesses;
        std::chrono::steady_clock::time_point since; // when `left` was last counted up
    };

    static constexpr std::size_t rememberedLimit = 10000;

    RecordStore& records;
    PasswordHasher& hasher;
    Clock clock;
    unsigned char digestKey[32];
    std::mutex mutex;
    std::condition_variable settled;
    std::unordered_set<std::string> remembered;
    // The combinations being hashed right now.
    std::unordered_set<std::string> verifying;
    // Accounts whose password has been checked and not yet found right, one entry each.
    std::unordered_map<std::int64_t, Guesses> guesses;
};
