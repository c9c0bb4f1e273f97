#include "Credentials.h"

#include "PasswordHasher.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace {

class CredentialsTest : public testing::Test {
protected:
    CredentialsTest() {
        std::string error;
        records = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
        if (!records)
            ADD_FAILURE() << error;
        credentials = std::make_unique<Credentials>(*records, hasher, [this] { return now; });
        const auto issued = credentials->create("anna", "right", "anna@example.org");
        EXPECT_EQ(issued.outcome, Credentials::Outcome::Done);
        terminalId = issued.terminalId;
    }

    // Checks from several threads released together; the outcomes in thread order.
    std::vector<Credentials::Outcome> checkAtOnce(std::size_t threads,
                                                  const std::string& password) {
        std::vector<Credentials::Outcome> outcomes(threads, Credentials::Outcome::Failed);
        std::latch ready(static_cast<std::ptrdiff_t>(threads));
        std::vector<std::thread> running;
        for (std::size_t index = 0; index < threads; ++index) {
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
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::unique_ptr<Credentials> credentials;
    std::string terminalId;
};

using Outcome = Credentials::Outcome;
constexpr unsigned allowed = Credentials::allowedGuesses;

TEST_F(CredentialsTest, GuessesBeyondTheAllowanceAreHeldBackWithoutAHash) {
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->check("anna", "wrong", terminalId).outcome, Outcome::Mismatch);
    EXPECT_EQ(hasher.verifications(), allowed);

    // Held back everywhere a password is checked, the right one included.
    EXPECT_EQ(credentials->check("anna", "wrong", terminalId).outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->signIn("anna", "right").outcome, Outcome::Throttled);
    EXPECT_EQ(credentials->checkPassword("anna", "right"), Outcome::Throttled);
    EXPECT_EQ(hasher.verifications(), allowed);

    // One attempt comes back per interval.
    now += Credentials::guessInterval - std::chrono::seconds(1);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
    now += std::chrono::seconds(1);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Mismatch);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
    now += Credentials::guessInterval;
    EXPECT_EQ(credentials->checkPassword("anna", "right"), Outcome::Done);

    // The right password gave the whole allowance back.
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Mismatch);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
    // And so does waiting long enough, however long.
    now += allowed * Credentials::guessInterval * 100;
    for (unsigned guess = 0; guess < allowed; ++guess)
        ASSERT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Mismatch);
    EXPECT_EQ(credentials->checkPassword("anna", "wrong"), Outcome::Throttled);
}

TEST_F(CredentialsTest, ARememberedDeviceAndOtherAccountsAreNotHeldBack) {
    ASSERT_EQ(credentials->check("anna", "right", terminalId).outcome, Outcome::Done);
    const auto bert = credentials->create("bert", "his", "bert@example.org");
    ASSERT_EQ(bert.outcome, Outcome::Done);
    for (unsigned guess = 0; guess <= allowed; ++guess)
        credentials->signIn("anna", "wrong");
    ASSERT_EQ(credentials->signIn("anna", "wrong").outcome, Outcome::Throttled);
    const auto hashed = hasher.verifications();

    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Outcome::Done)
        << "the device publishing all along";
    EXPECT_EQ(hasher.verifications(), hashed);
    EXPECT_EQ(credentials->check("bert", "his", bert.terminalId).outcome, Outcome::Done);
    EXPECT_EQ(credentials->signIn("nobody", "x").outcome, Outcome::Mismatch);
}

TEST_F(CredentialsTest, GuessesSentAllAtOnceAreCountedAllTheSame) {
    const auto outcomes = checkAtOnce(allowed + 6, "wrong");
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::Mismatch), allowed);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::Throttled), 6);
    EXPECT_EQ(hasher.verifications(), allowed);
}

TEST_F(CredentialsTest, ChecksOfTheSameCombinationAtOnceShareOneHash) {
    const auto outcomes = checkAtOnce(6, "right");
    for (const auto outcome : outcomes)
        EXPECT_EQ(outcome, Credentials::Outcome::Done);
    EXPECT_EQ(hasher.verifications(), 1u);

    // Remembered from now on.
    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Credentials::Outcome::Done);
    EXPECT_EQ(hasher.verifications(), 1u);
}

TEST_F(CredentialsTest, AWrongPasswordIsNeverRememberedNorTakenFromAnotherCheck) {
    const auto outcomes = checkAtOnce(3, "wrong");
    for (const auto outcome : outcomes)
        EXPECT_EQ(outcome, Credentials::Outcome::Mismatch);
    // Each wrong attempt pays a hash of its own.
    EXPECT_EQ(hasher.verifications(), 3u);

    EXPECT_EQ(credentials->check("anna", "right", terminalId).outcome, Credentials::Outcome::Done);
    EXPECT_EQ(credentials->check("anna", "wrong", terminalId).outcome,
              Credentials::Outcome::Mismatch);
    EXPECT_EQ(hasher.verifications(), 5u);
}

} // namespace
