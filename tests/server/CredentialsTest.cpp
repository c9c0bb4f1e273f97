/*
 * Tests how Credentials throttles password guesses per name and per terminal, limits new accounts
 * per address, and behaves under concurrent checks, using a real SqliteRecordStore in a temporary
 * folder. The fixture creates "anna" with password "right" and keeps her terminal id. Credentials
 * reads time from a lambda over the fixture's now, so tests move time by adding to now.
 * openRecords() rebuilds the store and Credentials over the same file to act like a restart, which
 * separates what lives in the records from what lives only in memory. CredentialsCostTest uses
 * CountingHasher to count the hashes and verifications each request costs.
 */
#include "Credentials.h"

#include "PasswordHasher.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Hashes that cost nothing and are counted: "hash:" and the password.
class CountingHasher final : public PasswordHasher {
public:
    // Counts each call and returns the password behind a fixed prefix, so verify() can decide by a
    // plain string comparison without real hashing.
    std::optional<std::string> hash(std::string_view password) override {
        ++hashes;
        return "hash:" + std::string(password);
    }
    Verdict verify(const std::string& encodedHash, std::string_view password) override {
        ++verifies;
        return encodedHash == "hash:" + std::string(password) ? Verdict::Match : Verdict::Mismatch;
    }

    // Atomic because checks may run on several threads at once.
    std::atomic<unsigned> hashes{0};
    std::atomic<unsigned> verifies{0};
};

class CredentialsTest : public testing::Test {
protected:
    CredentialsTest() {
        openRecords();
        const auto issued = credentials->create("anna", "right", "anna@example.org");
        EXPECT_EQ(issued.outcome, Credentials::Outcome::Done);
        terminalId = issued.terminalId;
    }

    // Opens the records afresh, as a restarted service does.
    void openRecords() {
        // Credentials is reset first because it is built over *records. Destroying the store first
        // would leave it referring to a destroyed object.
        credentials.reset();
        records.reset();
        std::string error;
        // Reopens the same file each time, so whatever Credentials wrote to the records survives
        // an openRecords() call.
        records = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
        if (!records)
            ADD_FAILURE() << error;
        // The lambda captures this and reads now on every call, so advancing now moves
        // Credentials' clock without rebuilding it.
        credentials = std::make_unique<Credentials>(*records, hasher, [this] { return now; });
    }

    // Checks from several threads released together; the outcomes in thread order.
    std::vector<Credentials::Outcome> checkAtOnce(std::size_t threads,
                                                  const std::string& password) {
        // Every slot starts as Failed, so a thread that never writes its slot shows up as Failed.
        std::vector<Credentials::Outcome> outcomes(threads, Credentials::Outcome::Failed);
        // The latch counts down once per thread. Each thread blocks in arrive_and_wait() until the
        // last one arrives, so all the checks begin together.
        std::latch ready(static_cast<std::ptrdiff_t>(threads));
        std::vector<std::thread> running;
        for (std::size_t index = 0; index < threads; ++index) {
            // Each thread gets its own copy of index and writes only its own slot, so outcomes
            // needs no lock.
            running.emplace_back([&, index] {
                ready.arrive_and_wait();
                outcomes[index] = credentials->check("anna", password, terminalId).outcome;
            });
        }
        for (auto& thread : running)
            thread.join();
        return outcomes;
    }

    TemporaryFolder folder;
    std::unique_ptr<SqliteRecordStore> records;
    // Costly enough that checks started together overlap while one is being computed.
    PasswordHasher hasher{PasswordCost{2, std::size_t{8} << 20}};
    // Read only under the credentials' lock, and set only while no check runs.
    std::chrono::system_clock::time_point now{std::chrono::hours(500000)};
    std::unique_ptr<Credentials> credentials;
    std::string terminalId;
};

using Outcome = Credentials::Outcome;
constexpr unsigned allowed = Credentials::allowedGuesses;

// The first allowed wrong sign-ins each cost one verification. After that the name is throttled,
// and no further verification runs, even for the right password.
TEST_F(CredentialsTest, GuessesBeyondTheAllowanceAreHeldBackWithoutAHash) {
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->signIn("anna", "wrong").outcome, Outcome::Mismatch);
    EXPECT_EQ(hasher.verifications(), allowed);

    // Held back wherever the name alone is given, the right password included.
    EXPECT_EQ(credentials->signIn("anna", "wrong").outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->signIn("anna", "right").outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->checkPassword("anna", "right"), Outcome::Throttled);
    EXPECT_EQ(hasher.verifications(), allowed);

    // One attempt comes back per interval.
    now += Credentials::guessInterval - std::chrono::seconds(1);
    // One second before guessInterval has passed, nothing has come back yet. At exactly
    // guessInterval one attempt returns; the wrong guess spends it, and the next guess is held
    // back again.
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
    now += std::chrono::seconds(1);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Mismatch);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
    now += Credentials::guessInterval;
    // One more interval later, the returned attempt is spent on the right password, which
    // succeeds.
    EXPECT_EQ(credentials->checkPassword("anna", "right"), Outcome::Done);

    // The right password gave the whole allowance back.
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Mismatch);
    // After a success, exactly allowed wrong guesses are Mismatch and the next is throttled, so
    // success restores the full allowance and not just one attempt.
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
    // And so does waiting long enough, however long.
    now += allowed * Credentials::guessInterval * 100;
    // Waiting 100 times the span of the whole allowance still yields only allowed attempts, so
    // returned attempts do not pile up beyond the allowance.
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Mismatch);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
}

TEST_F(CredentialsTest, TheDeviceKeepsPublishingThroughGuessingAndARestart) {
    const auto bert = credentials->create("bert", "his", "bert@example.org");
    ASSERT_EQ(bert.outcome, Outcome::Done);
    // Spends anna's allowance by name through signIn.
    for (unsigned guess = 0; guess < allowed; ++guess)
        credentials->signIn("anna", "wrong");
    ASSERT_EQ(credentials->signIn("anna", "right").outcome, Outcome::Throttled);

    // A restart forgets the verified combinations but not the attempts.
    openRecords();
    // Still throttled after openRecords(), so the spent attempts are kept in the records and not
    // only in memory.
    EXPECT_EQ(credentials->signIn("anna", "right").outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->checkPassword("anna", "right"), Outcome::Throttled);
    // Snapshot taken so the next check can be shown to cost exactly one verification, since the
    // restart dropped the remembered combination.
    const auto hashed = hasher.verifications();
    // A check that carries a terminal id is counted against that terminal and not the name, so it
    // passes while the name is throttled.
    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Outcome::Done)
        << "the device holds a terminal id, and its own allowance";
    EXPECT_EQ(hasher.verifications(), hashed + 1);
    EXPECT_EQ(credentials->check("bert", "his", bert.terminalId).outcome, Outcome::Done);
    // The terminal's successful check leaves the name's spent attempts as they were.
    EXPECT_EQ(credentials->signIn("anna", "wrong").outcome, Outcome::Throttled)
        << "the device's check gives the name's guesses no attempts back";

    // Guesses with a valid terminal id use up that terminal's allowance alone, and that too
    // outlasts a restart.
    const auto other = credentials->create("carl", "right", "carl@example.org");
    // Spends carl's terminal allowance through check. After a restart that terminal is throttled
    // even with the right password, while signIn by name, whose allowance is untouched, succeeds.
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->check("carl", "wrong", other.terminalId).outcome, Outcome::Mismatch);
    openRecords();
    EXPECT_EQ(credentials->check("carl", "right", other.terminalId).outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->signIn("carl", "right").outcome, Outcome::Done);
}

TEST_F(CredentialsTest, GuessesSentAllAtOnceAreCountedAllTheSame) {
    // allowed + 6 simultaneous wrong checks yield exactly allowed Mismatch results and 6 Throttled
    // ones. Verifications equal to allowed shows the throttled checks never reached the hasher.
    const auto outcomes = checkAtOnce(allowed + 6, "wrong");
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::Mismatch), allowed);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::Throttled), 6);
    EXPECT_EQ(hasher.verifications(), allowed);
}

TEST_F(CredentialsTest, ChecksOfTheSameCombinationAtOnceShareOneHash) {
    // Six simultaneous checks of the right combination all succeed with a single verification, so
    // concurrent checks of one combination wait on one hash.
    const auto outcomes = checkAtOnce(6, "right");
    for (const auto outcome : outcomes)
        EXPECT_EQ(outcome, Credentials::Outcome::Done);
    EXPECT_EQ(hasher.verifications(), 1u);

    // Remembered from now on.
    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Credentials::Outcome::Done);
    EXPECT_EQ(hasher.verifications(), 1u);
}

TEST_F(CredentialsTest, AWrongPasswordIsNeverRememberedNorTakenFromAnotherCheck) {
    // Three simultaneous wrong checks are each verified on their own.
    const auto outcomes = checkAtOnce(3, "wrong");
    for (const auto outcome : outcomes)
        EXPECT_EQ(outcome, Credentials::Outcome::Mismatch);
    // Each wrong attempt pays a hash of its own.
    EXPECT_EQ(hasher.verifications(), 3u);

    // The right check adds one verification (4). A wrong check after it still verifies (5), so a
    // remembered right combination never answers for a different password.
    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Credentials::Outcome::Done);
    EXPECT_EQ(credentials->check("anna", "wrong", terminalId).outcome,
              Credentials::Outcome::Mismatch);
    EXPECT_EQ(hasher.verifications(), 5u);
}

// Through a counting hasher: what each request costs in hashes.
class CredentialsCostTest : public testing::Test {
protected:
    CredentialsCostTest() {
        std::string error;
        records = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
        if (!records)
            ADD_FAILURE() << error;
        credentials = std::make_unique<Credentials>(*records, hasher, [this] { return now; });
        // This create goes through CountingHasher, so the counters do not start at zero; the tests
        // compare against a value read just before.
        EXPECT_EQ(credentials->create("anna", "right", "anna@example.org").outcome, Outcome::Done);
    }

    TemporaryFolder folder;
    std::unique_ptr<SqliteRecordStore> records;
    CountingHasher hasher;
    std::chrono::system_clock::time_point now{std::chrono::hours(500000)};
    std::unique_ptr<Credentials> credentials;
};

// For an existing name, a missing name and a case variant alike, each wrong guess costs one
// verification, so cost does not reveal whether a name exists. After allowed guesses, each name is
// throttled without a verification. "Anna" gets its own full allowance after "anna" is used up, so
// allowances follow the exact name.
TEST_F(CredentialsCostTest, AMissingNameCostsOneHashAndIsHeldBackAlike) {
    for (const char* name : {"anna", "nobody", "Anna"}) {
        for (unsigned guess = 0; guess < allowed; ++guess) {
            const unsigned before = hasher.verifies;
            ASSERT_EQ(credentials->signIn(name, "wrong").outcome, Outcome::Mismatch) << name;
            EXPECT_EQ(hasher.verifies, before + 1) << name;
        }
        const unsigned before = hasher.verifies;
        EXPECT_EQ(credentials->signIn(name, "wrong").outcome, Outcome::Throttled) << name;
        EXPECT_EQ(credentials->checkPassword(name, "right"), Outcome::Throttled) << name;
        EXPECT_EQ(hasher.verifies, before) << name;
    }
}

TEST_F(CredentialsCostTest, ATakenOrLookAlikeNameCostsNoHash) {
    const unsigned before = hasher.hashes;
    // The exact name gives NameTaken and a case variant gives LookAlike, both before any hash is
    // computed.
    EXPECT_EQ(credentials->create("anna", "another", "x@example.org", "192.0.2.1").outcome,
              Outcome::NameTaken);
    EXPECT_EQ(credentials->create("ANNA", "another", "x@example.org", "192.0.2.1").outcome,
              Outcome::LookAlike);
    EXPECT_EQ(hasher.hashes, before);
}

TEST_F(CredentialsCostTest, NewAccountsAreCountedPerAddress) {
    const auto create = [this](const std::string& name, const char* address) {
        return credentials->create(name, "password", name + "@example.org", address).outcome;
    };
    for (unsigned made = 0; made < Credentials::allowedCreations; ++made)
        ASSERT_EQ(create("user" + std::to_string(made), "192.0.2.1"), Outcome::Done);
    const unsigned before = hasher.hashes;
    EXPECT_EQ(create("late", "192.0.2.1"), Outcome::Throttled);
    EXPECT_EQ(hasher.hashes, before) << "refused before the hash";
    EXPECT_EQ(create("elsewhere", "198.51.100.7"), Outcome::Done);

    // After creationInterval, one more creation from the same address is allowed, and the one
    // after it is refused again.
    now += Credentials::creationInterval;
    EXPECT_EQ(create("late", "192.0.2.1"), Outcome::Done);
    EXPECT_EQ(create("later", "192.0.2.1"), Outcome::Throttled);
}

} // namespace
