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
// for one password hash, not one each. What is remembered holds the account's password hash
// and credentials version as they were read, so that a change made through another instance
// sharing the records counts here at the next check.
//
// Guessing is slowed per subject: each password check that is not already remembered takes
// one of `allowedGuesses` attempts, and one attempt comes back every `guessInterval`. With
// none left a check is refused at once (Throttled), without a hash; a right password fills
// them up again. The subject is the account name as sent (an existing one or not, so that
// the answers do not tell which names exist), or, for a request that holds a valid terminal
// id, that terminal: guessing the password elsewhere never stops a registered device. The
// attempts are kept in the records and outlast a restart.
//
// A name that does not exist costs the same one hash as one that does, against a stand-in.
class Credentials final {
public:
    enum class Outcome { Done, Mismatch, NameTaken, LookAlike, Throttled, Failed };
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr unsigned allowedGuesses = 10;
    static constexpr std::chrono::seconds guessInterval{60};
    // New accounts per client address: a few, then one every `creationInterval`.
    static constexpr unsigned allowedCreations = 5;
    static constexpr std::chrono::seconds creationInterval{600};

    struct Issued {
        Outcome outcome = Outcome::Failed;
        std::string terminalId; // when Done
        std::int64_t account = 0;
    };

    Credentials(RecordStore& records, PasswordHasher& hasher,
                Clock clock = std::chrono::system_clock::now);
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    // Terminal ids are 32 random hexadecimal characters; only their SHA-256 is stored.
    static std::string newTerminalId();
    static std::string terminalHash(std::string_view terminalId);

    // Done (with a terminal id), NameTaken, LookAlike, Throttled (too many new accounts from
    // the client's address) or Failed. The fields are checked by the caller. A name that is
    // taken costs no hash. An empty address is the service's own caller, not a client.
    Issued create(std::string_view account, std::string_view password, std::string_view email,
                  std::string_view address = {});
    // Done (with a new terminal id; the account's others stay valid), Mismatch, Throttled or
    // Failed.
    Issued signIn(std::string_view account, std::string_view password);
    // Done (with the account id), Mismatch, Throttled or Failed. A missing account or a
    // terminal id that is not the account's costs no hash.
    Issued check(std::string_view account, std::string_view password, std::string_view terminalId);
    // Done, Mismatch, Throttled or Failed: the account and password alone, for the web sign-in.
    Outcome checkPassword(std::string_view account, std::string_view password);

private:
    // A store's look-up as an outcome: Done (found), Mismatch (no such record) or Failed.
    static Outcome outcomeOf(RecordStore::Lookup lookup);
    // The password against the named account, or against the stand-in when it is missing.
    Outcome verifyNamed(std::string_view name, std::string_view password,
                        RecordStore::Account& found);
    // Checks the password against the account's record, through the remembered digests,
    // taking the attempt from `subject`.
    Outcome verify(const RecordStore::Account& account, std::string_view password,
                   const std::string& subject);
    std::string rememberedKey(const RecordStore::Account& account, std::string_view password) const;
    // Takes one of the subject's attempts: Done, Throttled when none is left, or Failed. Under
    // the mutex.
    Outcome takeGuess(const std::string& subject);
    // Gives one back after the service's own trouble. Under the mutex.
    void giveBack(const std::string& subject);
    // Takes one of the address's new accounts; false when none is left. Under the mutex.
    bool takeCreation(std::string_view address);
    std::int64_t seconds() const;

    struct Allowance {
        unsigned left = 0;
        std::int64_t since = 0; // when `left` was last counted up
    };
    // Counts up one for each whole interval since `since`, up to `allowed`.
    static void refill(Allowance& allowance, unsigned allowed, std::int64_t interval,
                       std::int64_t now);

    static constexpr std::size_t rememberedLimit = 10000;
    static constexpr std::size_t addressLimit = 10000;

    RecordStore& records;
    PasswordHasher& hasher;
    Clock clock;
    unsigned char digestKey[32];
    // The hash of a random password, checked against for names that do not exist.
    std::string standIn;
    std::mutex mutex;
    std::condition_variable settled;
    std::unordered_set<std::string> remembered;
    // The combinations being hashed right now.
    std::unordered_set<std::string> verifying;
    // New accounts left per client address; in memory only.
    std::unordered_map<std::string, Allowance> creations;
};
