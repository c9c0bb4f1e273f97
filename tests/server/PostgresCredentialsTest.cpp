#include "Credentials.h"
#include "PasswordHasher.h"
#include "PostgresRecordStore.h"
#include "PostgresTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hashes that cost nothing and are counted: "hash:" and the password.
class CountingHasher final : public PasswordHasher {
public:
    std::optional<std::string> hash(std::string_view password) override {
        return "hash:" + std::string(password);
    }
    Verdict verify(const std::string& encodedHash, std::string_view password) override {
        ++verifies;
        return encodedHash == "hash:" + std::string(password) ? Verdict::Match : Verdict::Mismatch;
    }

    std::atomic<unsigned> verifies{0};
};

// Two instances of the service, each with its own pool and its own remembered checks, share
// the records.
class PostgresCredentialsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database.ready());
        for (auto* records : {&firstRecords, &secondRecords}) {
            std::string error;
            *records = PostgresRecordStore::open(database.url(), error);
            ASSERT_TRUE(*records) << error;
        }
        first = std::make_unique<Credentials>(*firstRecords, hasher, [this] { return now; });
        second = std::make_unique<Credentials>(*secondRecords, hasher, [this] { return now; });
        const auto issued = first->create("anna", "right", "anna@example.org");
        ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
        terminalId = issued.terminalId;
    }

    TestDatabase database;
    std::unique_ptr<PostgresRecordStore> firstRecords;
    std::unique_ptr<PostgresRecordStore> secondRecords;
    CountingHasher hasher;
    std::chrono::system_clock::time_point now{std::chrono::hours(500000)};
    std::unique_ptr<Credentials> first;
    std::unique_ptr<Credentials> second;
    std::string terminalId;
};

using Outcome = Credentials::Outcome;

TEST_F(PostgresCredentialsTest, AChangeOfTheCredentialsCountsOnEveryInstanceAtItsNextCheck) {
    // Each instance verifies once, then remembers.
    for (Credentials* instance : {first.get(), second.get(), first.get(), second.get()})
        ASSERT_EQ(instance->check("anna", "right", terminalId).outcome, Outcome::Done);
    EXPECT_EQ(hasher.verifies, 2u);

    // The credentials changed through some instance: neither goes on with what it
    // remembered, and each verifies again.
    ASSERT_TRUE(database.run(
        "UPDATE accounts SET credentials_version = credentials_version + 1 WHERE name = 'anna'"));
    for (Credentials* instance : {first.get(), second.get(), first.get(), second.get()})
        ASSERT_EQ(instance->check("anna", "right", terminalId).outcome, Outcome::Done);
    EXPECT_EQ(hasher.verifies, 4u);

    // A terminal id removed through another instance is refused at once, remembered or not.
    ASSERT_TRUE(database.run("DELETE FROM terminals"));
    EXPECT_EQ(first->check("anna", "right", terminalId).outcome, Outcome::Mismatch);
    EXPECT_EQ(second->check("anna", "right", terminalId).outcome, Outcome::Mismatch);
}

TEST_F(PostgresCredentialsTest, WrongPasswordsAreCountedAcrossInstances) {
    // Guesses spread over both instances draw on one allowance.
    for (unsigned guess = 0; guess < Credentials::allowedGuesses; ++guess) {
        Credentials& instance = guess % 2 == 0 ? *first : *second;
        ASSERT_EQ(instance.signIn("anna", "wrong").outcome, Outcome::Mismatch) << guess;
    }
    EXPECT_EQ(first->signIn("anna", "wrong").outcome, Outcome::Throttled);
    EXPECT_EQ(second->signIn("anna", "wrong").outcome, Outcome::Throttled);
    EXPECT_EQ(second->checkPassword("anna", "right"), Outcome::Throttled);
}

TEST_F(PostgresCredentialsTest, WrongPasswordsSentToBothInstancesAtOnceAreEachCounted) {
    // Several subjects, each guessed at from several threads of both instances together: each
    // allows exactly its number of guesses, however the two instances' counts interleave.
    constexpr unsigned subjects = 12;
    constexpr unsigned threadsPerInstance = 4;
    constexpr unsigned guessesPerThread = Credentials::allowedGuesses;
    std::atomic<unsigned> mismatches[subjects] = {};
    std::atomic<unsigned> others{0};
    std::vector<std::thread> threads;
    for (Credentials* instance : {first.get(), second.get()})
        for (unsigned thread = 0; thread < threadsPerInstance; ++thread)
            threads.emplace_back([&, instance] {
                for (unsigned subject = 0; subject < subjects; ++subject)
                    for (unsigned guess = 0; guess < guessesPerThread; ++guess) {
                        const std::string name = "guessed-" + std::to_string(subject);
                        switch (instance->signIn(name, "wrong").outcome) {
                        case Outcome::Mismatch:
                            ++mismatches[subject];
                            break;
                        case Outcome::Throttled:
                            break;
                        default:
                            ++others;
                        }
                    }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(others, 0u);
    for (unsigned subject = 0; subject < subjects; ++subject)
        EXPECT_EQ(mismatches[subject], Credentials::allowedGuesses) << subject;
}

} // namespace
