/*
 * Drives SessionTable with a hand-advanced clock and checks which sessions survive when limits are
 * reached. One account that signs in again and again loses only its own older sessions, and a full
 * table of distinct accounts loses the oldest overall.
 */
#include "SessionTable.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(SessionTableTest, OneAccountSigningInAgainAndAgainGivesUpOnlyItsOwnSessions) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The clock lambda reads `now` by reference, so each step below moves the table's time and
    // gives every session a distinct age.
    SessionTable table(
        std::chrono::hours(1), [&] { return now; }, 100, 3);
    const std::string other = table.open("bert");
    std::vector<std::string> own;
    for (int signIn = 0; signIn < 1000; ++signIn) {
        now += std::chrono::milliseconds(1);
        own.push_back(table.open("anna"));
    }
    ASSERT_TRUE(table.find(other));
    EXPECT_EQ(table.find(other)->account, "bert");
    // The account keeps its newest sessions.
    for (std::size_t index = 0; index < own.size(); ++index)
        EXPECT_EQ(table.find(own[index]).has_value(), index + 3 >= own.size()) << index;
}

TEST(SessionTableTest, ATableFullOfManyAccountsGivesUpTheOldest) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    SessionTable table(
        std::chrono::hours(1), [&] { return now; }, 3, 3);
    std::vector<std::string> tokens;
    for (const char* account : {"a", "b", "c", "d"}) {
        now += std::chrono::seconds(1);
        tokens.push_back(table.open(account));
    }
    // The accounts open one second apart, so the first token is the oldest when the fourth
    // arrives.
    EXPECT_FALSE(table.find(tokens[0]));
    for (std::size_t index = 1; index < tokens.size(); ++index)
        EXPECT_TRUE(table.find(tokens[index])) << index;
}

} // namespace
