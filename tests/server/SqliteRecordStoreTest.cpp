/*
 * Runs the shared record store tests against a SQLite file and adds SQLite-only tests. These cover
 * upgrading files written by earlier schema versions, refusing a later version, reading damaged
 * rows, and comparing an upload while another photo is stored. SqlitePlace gives the shared suite
 * a fresh folder whose file every open call reopens. runSql and userVersion go to the file through
 * the SQLite library directly, not through the store, so a test can write an old schema before
 * opening it and afterwards check the version the store left. The fixture's store helper marks
 * each newly kept photo's incoming content as stored.
 */
#include "SqliteRecordStore.h"

#include "AccountName.h"
#include "RecordStoreTest.h"
#include "TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace fs = std::filesystem;

// A SQLite file in a folder of its own; each store opened on it is a connection of its own.
class SqlitePlace final : public RecordPlace {
public:
    std::unique_ptr<RecordStore> open(std::string& error) override {
        // Every call opens the same file again, so two stores from one place are separate
        // connections to shared data.
        return SqliteRecordStore::open(folder.path() / "records.sqlite", error);
    }

private:
    TemporaryFolder folder;
};

std::vector<RecordStoreKind> recordStoreKinds() {
    // Registers this place with the shared record store tests under the name "Sqlite".
    return {{"Sqlite", [] { return std::make_unique<SqlitePlace>(); }}};
}

namespace {

// Runs SQL on the file directly, as another program would.
void runSql(const fs::path& file, const std::string& sql) {
    sqlite3* database = nullptr;
    // ASSERT_EQ returns from this void helper on failure, so nothing runs on an unopened database.
    ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
    char* message = nullptr;
    const int result = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message);
    // The message is null on success, so an empty string is streamed instead.
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(database);
}

std::int64_t userVersion(const fs::path& file) {
    sqlite3* database = nullptr;
    sqlite3_stmt* statement = nullptr;
    // -1 stays when opening, preparing or stepping fails, which tells a failure apart from a real
    // version 0.
    std::int64_t version = -1;
    if (sqlite3_open(file.c_str(), &database) == SQLITE_OK &&
        sqlite3_prepare_v2(database, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(database);
    return version;
}

class SqliteRecordStoreTest : public testing::Test {
protected:
    std::unique_ptr<SqliteRecordStore> open() {
        std::string error;
        auto store = SqliteRecordStore::open(file, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::int64_t accountOf(SqliteRecordStore& store, const std::string& name) {
        // Email and terminal are derived from the name, so each name gives one distinct account;
        // the test fails unless the account is created and then found.
        EXPECT_EQ(store.createAccount(name, skeletonOf(name), name + "@example.org", "hash",
                                      "terminal-" + name),
                  RecordStore::Creation::Created);
        RecordStore::Account account;
        EXPECT_EQ(store.findAccount(name, account), RecordStore::Lookup::Found);
        return account.id;
    }

    // Stores a photo; a new one is given the incoming content, and counted.
    RecordStore::Storing store(SqliteRecordStore& records, const RecordStore::NewPhoto& photo,
                               Contents& contents) {
        // The keep callback runs only for a new photo; it copies the incoming content under the
        // new id, so a later duplicate check can match it, and returns true to accept the photo.
        return records.storePhoto(photo, contents.sameBytes(), [&](std::int64_t id) {
            contents.stored[id] = contents.incoming;
            ++kept;
            return true;
        });
    }

    TemporaryFolder folder;
    fs::path file = folder.path() / "records.sqlite";
    int kept = 0;
};

using Outcome = RecordStore::Storing::Outcome;
using Ids = std::vector<std::int64_t>;

// The tables as the service kept them while it stored a digest of every photo.
constexpr const char* earlierSchema = R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE terminals (
    account INTEGER NOT NULL REFERENCES accounts (id),
    id_hash BLOB NOT NULL,
    PRIMARY KEY (account, id_hash)
) WITHOUT ROWID;
CREATE TABLE photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account INTEGER NOT NULL REFERENCES accounts (id),
    file_name BLOB NOT NULL,
    is_public INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL,
    digest BLOB NOT NULL,
    UNIQUE (account, digest)
);
CREATE INDEX photos_newest ON photos (account, uploaded_at DESC, id DESC);
INSERT INTO accounts (id, name, email, password_hash) VALUES (7, 'anna', 'a@example.org', 'h');
INSERT INTO terminals (account, id_hash) VALUES (7, X'0102');
INSERT INTO photos (account, file_name, is_public, kind, mime_type, size, uploaded_at, digest)
    VALUES (7, X'6122FF0A2E6A7067', 1, 0, 'image/jpeg', 5000, 1600000000, X'0A0B'),
           (7, 'clip.mp4', 0, 2, 'video/mp4', 9000, 1600000100, X'0C0D'),
           (7, 'gone.jpg', 1, 0, 'image/jpeg', 100, 1600000200, X'0E0F');
DELETE FROM photos WHERE id = 3;
)sql";

// A store of objects compares an upload with a stored photo by the photo's record; a photo of
// the same size stored while the upload was compared is compared under the records' lock.
TEST_F(SqliteRecordStoreTest, LetsTheComparisonReadTheRecordsOfPhotosStoredMeanwhile) {
    auto records = open();
    ASSERT_TRUE(records);
    RecordStore::NewPhoto first;
    first.account = accountOf(*records, "anna");
    first.fileName = "first.jpg";
    first.mimeType = "image/jpeg";
    first.size = 10;
    first.sha256 = std::string(32, 'a');
    RecordStore::NewPhoto meanwhile = first;
    meanwhile.sha256 = std::string(32, 'b');
    RecordStore::NewPhoto upload = first;
    upload.sha256 = std::string(32, 'c');
    // differ makes every comparison fail and keep accepts every new photo, so first is stored with
    // no duplicate.
    const auto differ = [](std::int64_t) { return false; };
    const auto keep = [](std::int64_t) { return true; };
    ASSERT_EQ(records->storePhoto(first, differ, keep).outcome, Outcome::Stored);

    Ids compared;
    const auto byRecord = [&](std::int64_t id) {
        if (compared.empty()) {
            // The first comparison stores another photo from inside storePhoto, so that nested
            // call must not block on the store's lock.
            EXPECT_EQ(records->storePhoto(meanwhile, differ, keep).outcome, Outcome::Stored);
        }
        RecordStore::PhotoObject found;
        EXPECT_EQ(records->findPhotoObject(id, found), RecordStore::Lookup::Found);
        compared.push_back(id);
        // All three photos share account and size and differ only in sha256, so this is false each
        // time and upload is stored.
        return found.sha256 == upload.sha256;
    };
    EXPECT_EQ(records->storePhoto(upload, byRecord, keep).outcome, Outcome::Stored);
    // Expecting {1, 2} means the store also compared the upload with photo 2, which only existed
    // after the first comparison began.
    EXPECT_EQ(compared, (Ids{1, 2}));
}

TEST_F(SqliteRecordStoreTest, BringsRecordsOfAnEarlierBuildUpToDate) {
    runSql(file, earlierSchema);
    // The first pass converts the unversioned file and the second reopens it at version 4, to show
    // the converted data survives a fresh open.
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening == 1 ? "rebuilt" : "opened again");
        const auto records = open();
        ASSERT_TRUE(records);
        EXPECT_EQ(userVersion(file), 4);
        RecordStore::Account anna;
        ASSERT_EQ(records->findAccount("anna", anna), RecordStore::Lookup::Found);
        EXPECT_EQ(anna.id, 7);
        EXPECT_EQ(records->findTerminal(7, "\x01\x02"), RecordStore::Lookup::Found);
        const auto photos = records->photosOf("anna", true).value();
        ASSERT_GE(photos.size(), 2u);
        // The test expects the oldest photo last, so the picture from 1600000000 ends the list and
        // the video from 1600000100 comes just before it.
        const GalleryPhoto& video = photos[photos.size() - 2];
        const GalleryPhoto& picture = photos.back();
        EXPECT_EQ(picture.id, 1);
        EXPECT_EQ(picture.fileName, "a\"\xff\n.jpg");
        EXPECT_TRUE(picture.isPublic);
        EXPECT_EQ(picture.kind, GalleryPhoto::Kind::Jpeg);
        EXPECT_EQ(picture.size, 5000u);
        EXPECT_EQ(picture.uploadedAt, 1'600'000'000);
        EXPECT_EQ(video.id, 2);
        EXPECT_EQ(video.fileName, "clip.mp4");
        EXPECT_FALSE(video.isPublic);
        EXPECT_EQ(video.mimeType, "video/mp4");
        // Only the first pass stores photos, so the second pass checks the same rows that came
        // from the earlier schema.
        if (opening == 2)
            continue;

        // The same content is still found. A new photo is kept under an id never given
        // before: the third one's file may still lie in the data folder.
        Contents contents;
        contents.stored[1] = "picture";
        contents.incoming = "picture";
        const auto again = store(*records, photoOf(7, 5000), contents);
        // Both stores use size 5000, which only photo 1 shares, and the incoming "picture" equals
        // its stored content, so it is reported as a duplicate of 1.
        EXPECT_EQ(again.outcome, Outcome::Duplicate);
        EXPECT_EQ(again.id, 1);
        contents.incoming = "new";
        const auto added = store(*records, photoOf(7, 5000), contents);
        EXPECT_EQ(added.outcome, Outcome::Stored);
        // Id 4 rather than 3 means the conversion kept the highest id ever issued, 3, not just the
        // highest still present, 2.
        EXPECT_EQ(added.id, 4);
        // Photo 1 is expected to have been consulted once for each of the two stores, and the row
        // added in between never.
        EXPECT_EQ(contents.asked, (Ids{1, 1}));
    }
}

// Version 2: no SHA-256 of the photos.
constexpr const char* versionTwo = R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    skeleton TEXT NOT NULL DEFAULT ''
);
CREATE TABLE photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account INTEGER NOT NULL REFERENCES accounts (id),
    file_name BLOB NOT NULL,
    is_public INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL
);
CREATE INDEX photos_newest ON photos (account, uploaded_at DESC, id DESC);
CREATE INDEX photos_by_size ON photos (account, size);
INSERT INTO accounts (id, name, email, password_hash, skeleton)
    VALUES (1, 'anna', 'a@example.org', 'h', 'anna'), (2, 'bert', 'b@example.org', 'h', 'bert');
INSERT INTO photos (account, file_name, is_public, kind, mime_type, size, uploaded_at)
    VALUES (1, 'old.jpg', 1, 0, 'image/jpeg', 100, 1600000000);
PRAGMA user_version = 2;
)sql";

TEST_F(SqliteRecordStoreTest, KeepsEachPhotosSha256AndFindsItWithinItsAccount) {
    // Version 2 has skeletons but no sha256 column, so opening must add the column and move to
    // version 4.
    runSql(file, versionTwo);
    const auto records = open();
    ASSERT_TRUE(records);
    EXPECT_EQ(userVersion(file), 4);
    const std::string oldDigest(32, 'o');
    const std::string newDigest(32, 'n');
    std::int64_t found = 0;
    // A photo stored before the digests were kept has none.
    EXPECT_EQ(records->findPhotoByContent(1, oldDigest, found), RecordStore::Lookup::Missing);

    Contents contents;
    contents.incoming = "new";
    const auto added = store(*records, photoOf(1, 200, true, newDigest), contents);
    ASSERT_EQ(added.outcome, Outcome::Stored);
    ASSERT_EQ(records->findPhotoByContent(1, newDigest, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, added.id);
    // The same digest under account 2 is not found: lookups are limited to the given account.
    EXPECT_EQ(records->findPhotoByContent(2, newDigest, found), RecordStore::Lookup::Missing)
        << "another account's photo";
    EXPECT_EQ(records->findPhotoByContent(1, oldDigest, found), RecordStore::Lookup::Missing);

    // The old photo's content again: the duplicate rule finds it, and it takes the digest.
    contents.stored[1] = "old";
    contents.incoming = "old";
    // Size 100 matches the old photo, the contents agree, and the duplicate result then gives the
    // old row the new digest.
    const auto again = store(*records, photoOf(1, 100, false, oldDigest), contents);
    ASSERT_EQ(again.outcome, Outcome::Duplicate);
    EXPECT_EQ(again.id, 1);
    ASSERT_EQ(records->findPhotoByContent(1, oldDigest, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, 1);

    // Found again by its digest alone, it takes the new privacy.
    EXPECT_FALSE(records->photo(1)->isPublic);
    // The third argument turns the photo public when it is found again.
    ASSERT_EQ(records->samePhotoAgain(1, oldDigest, true, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(records->photo(1)->isPublic);
    // Account 2 has no photo with this digest, so nothing is found and photo 1 keeps its privacy.
    EXPECT_EQ(records->samePhotoAgain(2, oldDigest, false, found), RecordStore::Lookup::Missing);
    EXPECT_TRUE(records->photo(1)->isPublic);

    // A photo stored with no digest (the digest failed) is found by nothing.
    contents.incoming = "third";
    ASSERT_EQ(store(*records, photoOf(1, 300), contents).outcome, Outcome::Stored);
    // The photo just stored has no digest, and an empty digest still finds nothing.
    EXPECT_EQ(records->findPhotoByContent(1, "", found), RecordStore::Lookup::Missing);
}

// Version 1: accounts without skeletons, and no password attempts kept.
constexpr const char* versionOne = R"sql(
CREATE TABLE accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE terminals (
    account INTEGER NOT NULL REFERENCES accounts (id),
    id_hash BLOB NOT NULL,
    PRIMARY KEY (account, id_hash)
) WITHOUT ROWID;
CREATE TABLE photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account INTEGER NOT NULL REFERENCES accounts (id),
    file_name BLOB NOT NULL,
    is_public INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL
);
INSERT INTO accounts (id, name, email, password_hash) VALUES
    (1, 'anna', 'a@example.org', 'h1'), (2, 'Anna', 'b@example.org', 'h2'),
    (3, '..', 'c@example.org', 'h3'), (4, CAST(X'61FF' AS TEXT), 'd@example.org', 'h4');
PRAGMA user_version = 1;
)sql";

TEST_F(SqliteRecordStoreTest, GivesAccountsOfAnEarlierBuildTheirSkeletonsAndKeepsTheirNames) {
    runSql(file, versionOne);
    const auto records = open();
    ASSERT_TRUE(records);
    EXPECT_EQ(userVersion(file), 4);
    // Look-alike names made before stay, each found by its exact name.
    for (const auto& [name, id] :
         {std::pair<std::string, std::int64_t>{"anna", 1}, {"Anna", 2}, {"..", 3}, {"a\xff", 4}}) {
        RecordStore::Account account;
        ASSERT_EQ(records->findAccount(name, account), RecordStore::Lookup::Found) << name;
        EXPECT_EQ(account.id, id);
    }
    // Finding the skeleton of "ANNA" shows the upgrade computed skeletons for the old rows.
    EXPECT_EQ(records->findSkeleton(skeletonOf("ANNA")), RecordStore::Lookup::Found);
    EXPECT_EQ(
        records->createAccount("\xd0\xb0nna", skeletonOf("\xd0\xb0nna"), "e@example.org", "h", "t"),
        RecordStore::Creation::LookAlike);
    // An exact name already in use is refused as NameTaken even with a different skeleton.
    EXPECT_EQ(records->createAccount("anna", "other", "e@example.org", "h", "t"),
              RecordStore::Creation::NameTaken);

    // The attempts are kept, and those counted long enough ago forgotten.
    RecordStore::Attempts attempts{3, 1000};
    ASSERT_TRUE(records->saveAttempts("subject", attempts, 0));
    RecordStore::Attempts found;
    ASSERT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.left, 3u);
    EXPECT_EQ(found.since, 1000);
    // Saving with 1001 as the last argument drops "subject", whose since is 1000, while the
    // earlier save with 0 kept it.
    ASSERT_TRUE(records->saveAttempts("other", {1, 2000}, 1001));
    EXPECT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Missing);
    ASSERT_TRUE(records->forgetAttempts("other"));
    EXPECT_EQ(records->findAttempts("other", found), RecordStore::Lookup::Missing);
}

TEST_F(SqliteRecordStoreTest, NamesNoObjectForThePhotosOfVersionThree) {
    runSql(file, versionTwo);
    // Version 3 has the sha256 column but no object keys, so the upgrade must still move the file
    // to version 4.
    runSql(file, "ALTER TABLE photos ADD COLUMN sha256 BLOB; PRAGMA user_version = 3;");
    const auto records = open();
    ASSERT_TRUE(records);
    EXPECT_EQ(userVersion(file), 4);
    RecordStore::PhotoObject found;
    ASSERT_EQ(records->findPhotoObject(1, found), RecordStore::Lookup::Found);
    // A photo from version 3 reads with an empty object key.
    EXPECT_EQ(found.objectKey, "");
    ASSERT_TRUE(records->photo(1));
    EXPECT_EQ(records->photo(1)->fileName, "old.jpg");

    auto photo = photoOf(1, 300, true, std::string(32, 'n'));
    photo.objectKey = "photos/00000000000000000000000000000001";
    Contents contents;
    contents.incoming = "new";
    const auto added = store(*records, photo, contents);
    ASSERT_EQ(added.outcome, Outcome::Stored);
    // A photo stored with an object key can then be found by that key.
    EXPECT_EQ(records->findObjectKey(photo.objectKey), RecordStore::Lookup::Found);
}

TEST_F(SqliteRecordStoreTest, RefusesRecordsOfALaterBuildAndLeavesThemUnchanged) {
    // A user_version above what the store knows must be refused.
    runSql(file, "CREATE TABLE photos (id INTEGER PRIMARY KEY); PRAGMA user_version = 5;");
    const auto bytesOf = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytesOf(file);
    std::string error;
    EXPECT_FALSE(SqliteRecordStore::open(file, error));
    // The open fails and its error text names a later version.
    EXPECT_NE(error.find("later version"), std::string::npos) << error;
    EXPECT_EQ(bytesOf(file), before);
    // The file's bytes are unchanged and no write-ahead log appears beside it, so the refused open
    // wrote nothing.
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

// A row another program damaged: the gallery would otherwise announce a size near 2^64.
TEST_F(SqliteRecordStoreTest, ReadsADamagedPhotosSizeAsEmptyAndItsKindAsOther) {
    std::int64_t id = 0;
    {
        auto records = open();
        ASSERT_TRUE(records);
        Contents contents;
        contents.incoming = "bytes";
        const auto added = store(*records, photoOf(accountOf(*records, "anna"), 5), contents);
        ASSERT_EQ(added.outcome, Outcome::Stored);
        id = added.id;
    }
    // A negative size and a kind of 99 cannot come from the store itself.
    runSql(file, "UPDATE photos SET size = -5, kind = 99");
    const auto records = open();
    ASSERT_TRUE(records);
    const auto single = records->photo(id);
    ASSERT_TRUE(single);
    // The same row is read three ways (photo, photosOf and photosAfter), and each must show size 0
    // and kind Other.
    EXPECT_EQ(single->size, 0u);
    EXPECT_EQ(single->kind, GalleryPhoto::Kind::Other);
    const auto listed = records->photosOf("anna", true);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().size, 0u);
    EXPECT_EQ(listed->front().kind, GalleryPhoto::Kind::Other);
    std::vector<RecordStore::PhotoRecord> copied;
    ASSERT_TRUE(records->photosAfter(0, 10, copied));
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied.front().photo.size, 0u);
    EXPECT_EQ(copied.front().photo.kind, GalleryPhoto::Kind::Other);
}

} // namespace
