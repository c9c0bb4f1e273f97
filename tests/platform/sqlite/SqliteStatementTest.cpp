/*
 * Checks the sqlite::Statement and sqlite::Transaction wrappers against a new in-memory database
 * for each test. SetUp opens the connection and creates the one table, "rows", that every test
 * uses. Each test binds values through the chained setters, calls step, and reads columns back by
 * index. rowCount is a shared helper that counts what actually reached the table.
 */
#include "SqliteStatement.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// Deleter for the unique_ptr, so the connection is closed when the fixture is destroyed, including
// after a failed assertion.
struct Closer {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};

class SqliteStatementTest : public testing::Test {
protected:
    void SetUp() override {
        sqlite3* opened = nullptr;
        // ":memory:" gives each test its own empty database, so no rows carry over from one test
        // to the next.
        ASSERT_EQ(sqlite3_open(":memory:", &opened), SQLITE_OK);
        database.reset(opened);
        ASSERT_TRUE(sqlite::execute(database.get(),
                                    "CREATE TABLE rows (name TEXT, data BLOB, count INTEGER)"));
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // that return void.
    std::int64_t rowCount() {
        sqlite::Statement count(database.get(), "SELECT count(*) FROM rows");
        EXPECT_EQ(count.step(), SQLITE_ROW);
        return count.integerAt(0);
    }

    std::unique_ptr<sqlite3, Closer> database;
};

TEST_F(SqliteStatementTest, EmptyValuesAreStoredEmptyNotNull) {
    sqlite::Statement insert(database.get(), "INSERT INTO rows VALUES (?1, ?2, ?3)");
    // Empty views may have a null data pointer, and this test requires them to be stored as empty
    // text and an empty blob rather than as NULL.
    ASSERT_EQ(
        insert.text(1, std::u16string_view()).blob(2, std::string_view()).integer(3, 0).step(),
        SQLITE_DONE);
    sqlite::Statement select(database.get(),
                             "SELECT name IS NULL, data IS NULL, typeof(name), typeof(data) "
                             "FROM rows");
    ASSERT_EQ(select.step(), SQLITE_ROW);
    EXPECT_EQ(select.integerAt(0), 0);
    EXPECT_EQ(select.integerAt(1), 0);
    EXPECT_EQ(select.bytesAt(2), "text");
    EXPECT_EQ(select.bytesAt(3), "blob");
}

TEST_F(SqliteStatementTest, TextComesBackAsItWentInInEitherEncoding) {
    // The last code point lies outside the basic plane, so it needs a surrogate pair in UTF-16 and
    // four bytes in UTF-8.
    const std::u16string wide = u"Caf\u00e9 \U0001F4F7";
    sqlite::Statement insert(database.get(), "INSERT INTO rows (name, data) VALUES (?1, ?2)");
    // The explicit length of 3 keeps the embedded zero byte, so the blob is not cut short at the
    // first zero.
    ASSERT_EQ(insert.text(1, wide).blob(2, std::string_view("a\0b", 3)).step(), SQLITE_DONE);
    // CAST(name AS BLOB) returns the stored bytes, which shows how the UTF-16 text bound above was
    // converted.
    sqlite::Statement select(database.get(), "SELECT name, data, CAST(name AS BLOB) FROM rows");
    ASSERT_EQ(select.step(), SQLITE_ROW);
    EXPECT_EQ(select.text16At(0), wide);
    EXPECT_EQ(select.bytesAt(1), std::string("a\0b", 3));
    // é becomes two UTF-8 bytes and the final character four, which together make 8 bytes after
    // "Caf".
    EXPECT_EQ(select.bytesAt(2), "Caf\xc3\xa9 \xf0\x9f\x93\xb7");
}

TEST_F(SqliteStatementTest, AFailedBindOrPreparationKeepsTheStatementFromRunning) {
    // Index 9 does not exist: the bind fails, and the insert must not run with the value unset.
    sqlite::Statement badBind(database.get(), "INSERT INTO rows (name) VALUES (?1)");
    // The failed bind must leave the statement refusing to step, instead of running the insert
    // with ?1 left unbound.
    EXPECT_NE(badBind.text(9, std::string_view("x")).step(), SQLITE_DONE);
    sqlite::Statement badSql(database.get(), "INSERT INTO nowhere VALUES (1)");
    // A statement whose preparation failed converts to false.
    EXPECT_FALSE(badSql);
    EXPECT_NE(badSql.step(), SQLITE_DONE);
    // Neither insert added a row.
    EXPECT_EQ(rowCount(), 0);
}

TEST_F(SqliteStatementTest, ATransactionRollsBackUnlessCommitted) {
    {
        // The first transaction leaves its scope without commit, so its destructor must undo the
        // insert.
        sqlite::Transaction transaction(database.get());
        ASSERT_TRUE(transaction.begun());
        ASSERT_TRUE(sqlite::execute(database.get(), "INSERT INTO rows (count) VALUES (1)"));
    }
    EXPECT_EQ(rowCount(), 0);
    {
        sqlite::Transaction transaction(database.get());
        ASSERT_TRUE(sqlite::execute(database.get(), "INSERT INTO rows (count) VALUES (2)"));
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(rowCount(), 1);
}

} // namespace
