#include "Credentials.h"

#include "PasswordHasher.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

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
        credentials = std::make_unique<Credentials>(*records, hasher);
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
    std::unique_ptr<Credentials> credentials;
    std::string terminalId;
};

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
