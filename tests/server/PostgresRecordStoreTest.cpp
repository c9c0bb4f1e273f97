/*
 * Runs the PostgreSQL record store against a fresh database for each test. recordStoreKinds hands
 * the shared RecordStoreTest and ComparingTest suites a PostgresPlace, so those generic tests run
 * on PostgreSQL. The fixture here adds checks that need a real server: two store instances racing
 * on the same content, connections ended or refused and then restored, a per-statement time bound,
 * tables left by other schema versions, instances starting at once, and unreachable databases.
 * Stores are opened on the TestDatabase's URL, and the database is inspected directly through
 * pg_stat_activity and the schema table.
 */
#include "PostgresRecordStore.h"

#include "AccountName.h"
#include "Eventually.h"
#include "PostgresTestSupport.h"
#include "RecordStoreTest.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

// A database of the tests' PostgreSQL; each store opened on it is an instance of its own,
// with its own pool.
class PostgresPlace final : public RecordPlace {
public:
    // When TestDatabase could not be made, this answers null with an error, so
    // RecordStoreTest::open fails the test with a message instead of dialing an empty URL.
    std::unique_ptr<RecordStore> open(std::string& error) override {
        if (!database.ready()) {
            error = "no database";
            return nullptr;
        }
        return PostgresRecordStore::open(database.url(), error);
    }

private:
    // Every store this place opens shares this one database, and the database is dropped when the
    // place is destroyed.
    TestDatabase database;
};

} // namespace

// The only kind the shared suites are instantiated with in this program. RecordStoreTest::SetUp
// calls make once per test, so each parameterized test gets its own database.
std::vector<RecordStoreKind> recordStoreKinds() {
    return {{"Postgres", [] { return std::make_unique<PostgresPlace>(); }}};
}

namespace {

using Outcome = RecordStore::Storing::Outcome;

class PostgresRecordStoreTest : public testing::Test {
protected:
    // Uses the default Settings unless a test narrows them, as the time-bound test does. A failed
    // open is only a non-fatal failure carrying the error, so callers still ASSERT on the null
    // store.
    std::unique_ptr<PostgresRecordStore> open(PostgresRecordStore::Settings settings = {}) {
        std::string error;
        auto store = PostgresRecordStore::open(database.url(), settings, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // createAccount reports only an outcome, not the id, so the account is read back to learn it.
    std::int64_t accountOf(RecordStore& store, const std::string& name) {
        EXPECT_EQ(store.createAccount(name, skeletonOf(name), name + "@example.org", "hash",
                                      "terminal-" + name),
                  RecordStore::Creation::Created);
        RecordStore::Account account;
        EXPECT_EQ(store.findAccount(name, account), RecordStore::Lookup::Found);
        return account.id;
    }

    // The first value of a query in the test's database, as text.
    std::string valueOf(const std::string& sql) {
        // The text is empty when the query yields no row. It is also empty when the query fails,
        // because run then leaves value untouched.
        std::string value;
        database.run(sql, &value);
        return value;
    }

    // The sessions of the service's connections to the test's database that wait for a lock.
    int waitingForALock() {
        // atoi turns the empty text of a failed query into 0.
        return std::atoi(valueOf("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                 "current_database() AND wait_event_type = 'Lock'")
                             .c_str());
    }

    // Ends the service's connections, as a restart of the database does.
    void endConnections() {
        // Filtering on the application name spares the test's own connection, so it can go on
        // counting after the store's connections are ended.
        const std::string theirs = "FROM pg_stat_activity WHERE datname = current_database() "
                                   "AND application_name = 'lumivista-server'";
        database.run("SELECT pg_terminate_backend(pid) " + theirs);
        // pg_terminate_backend only signals the backends. Waiting until none remain keeps the next
        // store call from racing connections that are still ending.
        EXPECT_TRUE(eventually([&] { return valueOf("SELECT count(*) " + theirs) == "0"; }));
    }

    TestDatabase database;
};

// One side of the race in SameContentTest; name labels the instantiated test.
struct SameContentCase {
    const char* name;
    bool firstKeeps; // whether the first instance's bytes go into place
};

// Lets gtest print the parameter by its name instead of its bytes.
void PrintTo(const SameContentCase& tried, std::ostream* out) {
    *out << tried.name;
}

class SameContentTest : public PostgresRecordStoreTest,
                        public testing::WithParamInterface<SameContentCase> {};

// The first store's keep callback starts the second upload on another thread while the first's new
// record is still uncommitted. The second blocks on that record, and the first's answer then
// decides the outcome. If it keeps, the second ends as a Duplicate of it. If it gives up, the
// first is Failed and the second stores the content itself.
TEST_P(SameContentTest, TwoInstancesStoringItAtOnceKeepItOnce) {
    ASSERT_TRUE(database.ready());
    const auto first = open();
    const auto second = open();
    ASSERT_TRUE(first && second);
    const std::int64_t anna = accountOf(*first, "anna");
    // Both uploads carry this 32-byte digest, so the second matches the first by digest alone and
    // the byte comparison is never consulted.
    const std::string digest(32, 's');
    const auto never = [](std::int64_t) {
        ADD_FAILURE() << "content with a digest is compared by its digest";
        return false;
    };

    // The first instance is keeping the bytes when the second one's upload of the same
    // content ends: the second waits for the first's record.
    std::future<RecordStore::Storing> other;
    // Stays 0 when the second upload ends as a duplicate, because a duplicate keeps no bytes.
    int secondKept = 0;
    const auto firstStored =
        first->storePhoto(photoOf(anna, 100, true, digest), never, [&](std::int64_t) {
            // Launched from inside the keep callback, so the first's transaction still holds its
            // fresh record while the second runs.
            other = std::async(std::launch::async, [&] {
                return second->storePhoto(photoOf(anna, 100, false, digest), never,
                                          [&](std::int64_t) {
                                              ++secondKept;
                                              return true;
                                          });
            });
            // Exactly one session waiting on a lock is the second store blocked behind the first's
            // row. Returning only after that proves the two uploads overlapped.
            EXPECT_TRUE(eventually([&] { return waitingForALock() == 1; }))
                << "the second instance did not wait for the first one's record";
            // True lets the first commit its record; false makes the first give up and undo it.
            return GetParam().firstKeeps;
        });
    // other is set only if the keep callback ran; valid() keeps get() from being called on an
    // empty future.
    ASSERT_TRUE(other.valid());
    const auto secondStored = other.get();
    std::int64_t found = 0;
    ASSERT_EQ(second->findPhotoByContent(anna, digest, found), RecordStore::Lookup::Found);
    // In both branches exactly one record of the content remains.
    EXPECT_EQ(first->photosOf("anna", true).value().size(), 1u);
    if (GetParam().firstKeeps) {
        EXPECT_EQ(firstStored.outcome, Outcome::Stored);
        EXPECT_EQ(secondStored.outcome, Outcome::Duplicate);
        EXPECT_EQ(secondStored.id, firstStored.id);
        EXPECT_EQ(secondKept, 0);
        // The duplicate's private flag replaced the first upload's public one.
        EXPECT_FALSE(first->photo(found)->isPublic) << "the later privacy";
    } else {
        // The first's record was undone, so the waiting second found nothing to match, stored its
        // own record and kept its bytes once.
        EXPECT_EQ(firstStored.outcome, Outcome::Failed);
        EXPECT_EQ(secondStored.outcome, Outcome::Stored);
        EXPECT_EQ(secondKept, 1);
    }
    // In both branches the digest look-up reaches the id the second upload reported.
    EXPECT_EQ(found, secondStored.id);
}

// The empty prefix leaves the test names as FirstKept and FirstGaveUp.
INSTANTIATE_TEST_SUITE_P(, SameContentTest,
                         testing::Values(SameContentCase{"FirstKept", true},
                                         SameContentCase{"FirstGaveUp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ends the store's connections twice. The first time the database is up, and the store still
// answers Found. The second time new connections are refused, and every call must report failure.
// Once connections are allowed again, the same store object answers correctly without being
// reopened.
TEST_F(PostgresRecordStoreTest, AnswersFailedWhileTheDatabaseIsAwayAndRecoversByItself) {
    ASSERT_TRUE(database.ready());
    const auto records = open();
    ASSERT_TRUE(records);
    const std::int64_t anna = accountOf(*records, "anna");
    RecordStore::Account found;

    // The database restarted: the connections it ended are replaced before they are used.
    endConnections();
    EXPECT_EQ(records->findAccount("anna", found), RecordStore::Lookup::Found);

    // Down: failures, never a wrong answer.
    ASSERT_TRUE(database.allowConnections(false));
    endConnections();
    EXPECT_EQ(records->findAccount("anna", found), RecordStore::Lookup::Failed);
    // Even a name that exists nowhere gets Failed rather than Missing, because without the
    // database the store cannot know.
    EXPECT_EQ(records->findAccount("nobody", found), RecordStore::Lookup::Failed);
    EXPECT_EQ(records->findTerminal(anna, "terminal-anna"), RecordStore::Lookup::Failed);
    EXPECT_EQ(records->findSkeleton("anna"), RecordStore::Lookup::Failed);
    EXPECT_EQ(records->createAccount("bert", "bert", "b@example.org", "h", "t"),
              RecordStore::Creation::Failed);
    RecordStore::Attempts attempts;
    EXPECT_EQ(records->findAttempts("anna", attempts), RecordStore::Lookup::Failed);
    EXPECT_FALSE(records->saveAttempts("anna", {1, 1}, 0));
    EXPECT_EQ(records->takeAttempt("anna", 10, 60, 1000), RecordStore::Taking::Failed);
    EXPECT_FALSE(records->giveAttemptBack("anna", 10));
    // The list queries hold no value rather than an empty list, so callers can tell a failure from
    // an empty gallery.
    EXPECT_FALSE(records->accountsWithPublicPhotos());
    EXPECT_FALSE(records->photosOf("anna", true));
    bool kept = false;
    const auto stored = records->storePhoto(
        photoOf(anna, 100, true, std::string(32, 'x')), [](std::int64_t) { return false; },
        [&](std::int64_t) { return kept = true; });
    EXPECT_EQ(stored.outcome, Outcome::Failed);
    // The record could not be written, so the keep callback was never called and no bytes were
    // kept.
    EXPECT_FALSE(kept);
    std::int64_t id = 0;
    EXPECT_EQ(records->findPhotoByContent(anna, std::string(32, 'x'), id),
              RecordStore::Lookup::Failed);

    // Back: the same store goes on, without a restart.
    ASSERT_TRUE(database.allowConnections(true));
    EXPECT_EQ(records->findAccount("anna", found), RecordStore::Lookup::Found);
    EXPECT_EQ(records->findAccount("nobody", found), RecordStore::Lookup::Missing);
    // Nothing is stored in contents yet, so the byte comparison would answer false for any
    // candidate.
    Contents contents;
    contents.incoming = "photo";
    EXPECT_EQ(records
                  ->storePhoto(photoOf(anna, 100, true, std::string(32, 'x')), contents.sameBytes(),
                               [](std::int64_t) { return true; })
                  .outcome,
              Outcome::Stored);
}

// The test's session locks the accounts table. A store bounded to 100 ms per statement answers
// Failed instead of waiting, then answers Found once the lock is released.
TEST_F(PostgresRecordStoreTest, BoundsEveryStatementInTime) {
    ASSERT_TRUE(database.ready());
    // The tables are made first without the short bound: on a loaded machine, under the
    // sanitizers, making them may take longer than the bound under test.
    ASSERT_TRUE(open());
    PostgresRecordStore::Settings settings;
    // The bound applies to each statement on this store's connections, not to the first store
    // opened just above.
    settings.pool.statementTimeout = std::chrono::milliseconds(100);
    const auto records = open(settings);
    ASSERT_TRUE(records);
    accountOf(*records, "anna");
    // Another session holds the accounts: a look-up gives up rather than wait for it.
    ASSERT_TRUE(database.run("BEGIN; LOCK TABLE accounts IN ACCESS EXCLUSIVE MODE"));
    RecordStore::Account found;
    EXPECT_EQ(records->findAccount("anna", found), RecordStore::Lookup::Failed);
    // After the lock is released, the same store answers again, so the timed-out statement did not
    // leave it unusable.
    ASSERT_TRUE(database.run("ROLLBACK"));
    EXPECT_EQ(records->findAccount("anna", found), RecordStore::Lookup::Found);
}

// The schema table holds the version that last wrote the tables and the oldest version that can
// still use them. A later version's row that still admits this code is used as is, and is not
// lowered. A row whose oldest user is beyond this code's version makes open fail and is left
// untouched.
TEST_F(PostgresRecordStoreTest, UsesTablesALaterVersionLeftUsableAndRefusesOthersUnchanged) {
    ASSERT_TRUE(database.ready());
    ASSERT_TRUE(open());
    // The tables this store makes are recorded as version 3, usable from version 1 on.
    EXPECT_EQ(valueOf("SELECT version || '/' || oldest_user FROM lumivista_schema"), "3/1");

    // A later version added a column of its own, and said that this one can go on.
    ASSERT_TRUE(database.run("ALTER TABLE photos ADD COLUMN later_column TEXT; "
                             "UPDATE lumivista_schema SET version = 4"));
    {
        const auto records = open();
        ASSERT_TRUE(records);
        const std::int64_t anna = accountOf(*records, "anna");
        Contents contents;
        contents.incoming = "photo";
        EXPECT_EQ(records
                      ->storePhoto(photoOf(anna, 10), contents.sameBytes(),
                                   [](std::int64_t) { return true; })
                      .outcome,
                  Outcome::Stored);
    }
    // Opening on version 4's tables kept 4, rather than writing its own 3 back.
    EXPECT_EQ(valueOf("SELECT version || '/' || oldest_user FROM lumivista_schema"), "4/1");

    // One that this version cannot use is refused, and left as it is.
    ASSERT_TRUE(database.run("UPDATE lumivista_schema SET version = 5, oldest_user = 4"));
    std::string error;
    // oldest_user 4 is above the 3 this code writes, so open refuses.
    EXPECT_FALSE(PostgresRecordStore::open(database.url(), error));
    EXPECT_NE(error.find("later version"), std::string::npos) << error;
    EXPECT_EQ(valueOf("SELECT version || '/' || oldest_user FROM lumivista_schema"), "5/4");
}

// Dropping the two columns and resetting the row mimics version 1's tables. Open adds the columns
// back and records 3/1, and the existing rows stay readable.
TEST_F(PostgresRecordStoreTest, BringsTablesOfAnEarlierVersionUpToDateByAddingOnly) {
    ASSERT_TRUE(database.ready());
    {
        const auto records = open();
        ASSERT_TRUE(records);
        accountOf(*records, "anna");
    }
    // Version 1's tables: no credentials version, no objects named.
    ASSERT_TRUE(database.run("ALTER TABLE accounts DROP COLUMN credentials_version; "
                             "ALTER TABLE photos DROP COLUMN object_key; "
                             "UPDATE lumivista_schema SET version = 1, oldest_user = 1"));
    const auto records = open();
    ASSERT_TRUE(records);
    EXPECT_EQ(valueOf("SELECT version || '/' || oldest_user FROM lumivista_schema"), "3/1")
        << "version 1 can still use them";
    RecordStore::Account anna;
    ASSERT_EQ(records->findAccount("anna", anna), RecordStore::Lookup::Found);
    // The re-added column reads 0 for the account created before it existed.
    EXPECT_EQ(anna.credentialsVersion, 0);
    // Setting it by hand shows that findAccount reads the column rather than answering a constant.
    ASSERT_TRUE(database.run("UPDATE accounts SET credentials_version = 7"));
    ASSERT_EQ(records->findAccount("anna", anna), RecordStore::Lookup::Found);
    EXPECT_EQ(anna.credentialsVersion, 7);
    EXPECT_EQ(records->findObjectKey("photos/0123"), RecordStore::Lookup::Missing);
    // An instance of version 2 goes on storing photos without naming objects.
    ASSERT_TRUE(database.run("INSERT INTO photos (account, file_name, is_public, kind, mime_type, "
                             "size, uploaded_at) SELECT id, 'a.jpg', true, 0, 'image/jpeg', 1, 0 "
                             "FROM accounts"));
    // The only photo is the row inserted by hand, which names no object.
    const auto photos = records->photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    RecordStore::PhotoObject found;
    ASSERT_EQ(records->findPhotoObject(photos[0].id, found), RecordStore::Lookup::Found);
    // A row without an object key reads back as the empty string, the same as a photo kept in the
    // folder.
    EXPECT_EQ(found.objectKey, "");
}

// Four opens race on a fresh database. All must succeed, and the schema table must end with
// exactly one row, so making the tables cannot be done twice.
TEST_F(PostgresRecordStoreTest, InstancesStartingAtOnceMakeTheTablesOnce) {
    ASSERT_TRUE(database.ready());
    std::vector<std::future<bool>> starting;
    for (int instance = 0; instance < 4; ++instance)
        starting.push_back(std::async(std::launch::async, [this] {
            std::string error;
            const bool opened = PostgresRecordStore::open(database.url(), error) != nullptr;
            EXPECT_TRUE(opened) << error;
            return opened;
        }));
    for (auto& started : starting)
        EXPECT_TRUE(started.get());
    EXPECT_EQ(valueOf("SELECT count(*) FROM lumivista_schema"), "1");
}

TEST_F(PostgresRecordStoreTest, SaysWhyItCannotReachTheDatabase) {
    ASSERT_TRUE(database.ready());
    std::string error;
    // The test's user, without the password file.
    const std::string url = database.url().substr(0, database.url().find('?'));
    EXPECT_FALSE(PostgresRecordStore::open(url + "?passfile=/nonexistent", error));
    EXPECT_NE(error.find("cannot connect to the database"), std::string::npos) << error;
    // A database name that does not exist is refused too; its message is not checked.
    EXPECT_FALSE(PostgresRecordStore::open(url + "_missing?passfile=/nonexistent", error));
}

} // namespace
