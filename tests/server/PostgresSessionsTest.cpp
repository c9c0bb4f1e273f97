/*
 * Checks web sessions kept in PostgreSQL as two service instances see them. Each PostgresSessions
 * works on the connection pool of its own PostgresRecordStore, and both read the same database and
 * the same now. The tests show that a session opened on one instance is found and closed on the
 * other, and that only a hash of the token is stored. They also cover expiry after one hour, the
 * limit of three sessions per account, and Failed answers while the database refuses connections.
 */
#include "PostgresSessions.h"

#include "PostgresRecordStore.h"
#include "PostgresTestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Lookup = WebSessions::Lookup;

// Two instances of the service, each with its own pool, share the sessions.
class PostgresSessionsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(database.ready());
        // Opens both record stores on the same database; each supplies its own connection pool
        // below.
        for (auto* records : {&firstRecords, &secondRecords}) {
            std::string error;
            *records = PostgresRecordStore::open(database.url(), error);
            ASSERT_TRUE(*records) << error;
        }
        // Both clocks capture this and read now on each call, so moving now ages the sessions on
        // both instances alike.
        const auto clock = [this] { return now; };
        // Sessions last one hour. As the expiry test shows, an account keeps at most 3 of them.
        first = std::make_unique<PostgresSessions>(firstRecords->connections(),
                                                   std::chrono::hours(1), clock, 3);
        second = std::make_unique<PostgresSessions>(secondRecords->connections(),
                                                    std::chrono::hours(1), clock, 3);
    }

    TestDatabase database;
    std::unique_ptr<PostgresRecordStore> firstRecords;
    std::unique_ptr<PostgresRecordStore> secondRecords;
    // Read by both instances' clocks, set only between their calls.
    std::chrono::system_clock::time_point now{std::chrono::hours(500000)};
    std::unique_ptr<PostgresSessions> first;
    std::unique_ptr<PostgresSessions> second;
};

TEST_F(PostgresSessionsTest, ASessionOpenedOnOneInstanceIsValidOnAllUntilItEndsOnAny) {
    const std::string token = first->open("anna");
    // The session token is 64 characters, and so is the form token below; the two differ.
    ASSERT_EQ(token.size(), 64u);
    WebSessions::Session onFirst;
    WebSessions::Session onSecond;
    ASSERT_EQ(first->find(token, onFirst), Lookup::Found);
    ASSERT_EQ(second->find(token, onSecond), Lookup::Found);
    EXPECT_EQ(onSecond.account, "anna");
    EXPECT_EQ(onSecond.formToken, onFirst.formToken);
    EXPECT_EQ(onSecond.formToken.size(), 64u);
    EXPECT_NE(onSecond.formToken, token);
    // Only the token's hash is kept.
    std::string stored;
    // convert_to turns the token into bytes and position searches token_hash for them. A count of
    // 0 means no stored hash contains the raw token.
    database.run("SELECT count(*) FROM sessions WHERE position(convert_to('" + token +
                     "', 'UTF8') IN token_hash) > 0",
                 &stored);
    EXPECT_EQ(stored, "0");

    WebSessions::Session found;
    // An all-'0' token, an empty one, and the real token less one character are all Missing.
    EXPECT_EQ(second->find(std::string(64, '0'), found), Lookup::Missing);
    EXPECT_EQ(second->find("", found), Lookup::Missing);
    EXPECT_EQ(second->find(token.substr(1), found), Lookup::Missing);

    ASSERT_TRUE(second->close(token));
    // Closing on the second instance removed the row itself, so the first instance, with its own
    // pool, finds nothing either.
    EXPECT_EQ(first->find(token, found), Lookup::Missing) << "signed out on every instance";
    EXPECT_EQ(second->find(token, found), Lookup::Missing);
}

// Bert's session and anna[0] open at the same now, and anna[1] to anna[3] follow one second apart.
// The fourth of Anna's drops anna[0] and leaves Bert's alone. Expiry falls when a session is
// exactly one hour old.
TEST_F(PostgresSessionsTest, SessionsExpireAndEachAccountGivesUpOnlyItsOwnOldest) {
    const std::string bert = first->open("bert");
    std::vector<std::string> anna;
    for (int opened = 0; opened < 4; ++opened) {
        anna.push_back(first->open("anna"));
        now += std::chrono::seconds(1);
    }
    WebSessions::Session found;
    // With three sessions already open for Anna, opening the fourth removed the oldest one.
    EXPECT_EQ(second->find(anna[0], found), Lookup::Missing) << "the oldest made room";
    for (int kept = 1; kept < 4; ++kept)
        EXPECT_EQ(second->find(anna[static_cast<std::size_t>(kept)], found), Lookup::Found);
    EXPECT_EQ(second->find(bert, found), Lookup::Found);

    // Bert's was opened four seconds before Anna's second.
    now += std::chrono::minutes(59) + std::chrono::seconds(56);
    // now is exactly one hour past Bert's session, and anna[1] is one second younger, so it is
    // still found.
    EXPECT_EQ(second->find(bert, found), Lookup::Missing) << "an hour after it was opened";
    EXPECT_EQ(second->find(anna[1], found), Lookup::Found);
    now += std::chrono::seconds(1);
    EXPECT_EQ(second->find(anna[1], found), Lookup::Missing);
    EXPECT_EQ(second->find(anna[3], found), Lookup::Found);
    // Every earlier session is now more than an hour old, so opening Carl's deletes them all and
    // only Carl's row is left.
    now += std::chrono::hours(1);
    // Expired sessions are removed as new ones are opened.
    ASSERT_FALSE(first->open("carl").empty());
    std::string left;
    database.run("SELECT count(*) FROM sessions", &left);
    EXPECT_EQ(left, "1");
}

// Refuses new connections and ends every connection but the test's own, which includes both
// instances' pools. Every call must then fail rather than answer wrongly. Once connections are
// allowed again, both instances find the session that was opened before.
TEST_F(PostgresSessionsTest, FailsWhileTheDatabaseIsAwayAndRecovers) {
    const std::string token = first->open("anna");
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(database.allowConnections(false));
    const std::string others =
        "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    database.run("SELECT pg_terminate_backend(pid) " + others);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms for up to 30 s. The loop also stops if the count query itself fails.
    for (std::string left; database.run("SELECT count(*) " + others, &left) && left != "0";) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connections did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    WebSessions::Session found;
    // Failed, never Missing: the owner would be shown the gallery as a stranger.
    EXPECT_TRUE(first->open("bert").empty());
    EXPECT_EQ(first->find(token, found), Lookup::Failed);
    EXPECT_FALSE(first->close(token));
    ASSERT_TRUE(database.allowConnections(true));
    // The session outlived the outage, because nothing was removed while calls were failing.
    EXPECT_EQ(first->find(token, found), Lookup::Found);
    EXPECT_EQ(second->find(token, found), Lookup::Found);
}

} // namespace
