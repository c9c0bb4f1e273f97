#include "SqliteRecordStore.h"

#include "AccountName.h"
#include "TemporaryFolder.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;

// The contents a test gives the photos, by id, and every stored photo the store asked to
// compare with the new one.
struct Contents {
    std::string incoming;
    std::map<std::int64_t, std::string> stored;
    std::vector<std::int64_t> asked;

    std::function<bool(std::int64_t)> sameBytes() {
        return [this](std::int64_t id) {
            asked.push_back(id);
            const auto found = stored.find(id);
            return found != stored.end() && found->second == incoming;
        };
    }
};

RecordStore::NewPhoto photoOf(std::int64_t account, std::uint64_t size, bool isPublic = true,
                              std::string sha256 = {}) {
    RecordStore::NewPhoto photo;
    photo.account = account;
    photo.fileName = "IMG_" + std::to_string(size) + ".jpg";
    photo.isPublic = isPublic;
    photo.kind = GalleryPhoto::Kind::Jpeg;
    photo.mimeType = "image/jpeg";
    photo.size = size;
    photo.uploadedAt = 1'700'000'000;
    photo.sha256 = std::move(sha256);
    return photo;
}

// Runs SQL on the file directly, as another program would.
void runSql(const fs::path& file, const std::string& sql) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
    char* message = nullptr;
    const int result = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(database);
}

std::int64_t userVersion(const fs::path& file) {
    sqlite3* database = nullptr;
    sqlite3_stmt* statement = nullptr;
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

TEST_F(SqliteRecordStoreTest, ComparesContentOnlyWithPhotosOfTheSameSize) {
    const auto records = open();
    ASSERT_TRUE(records);
    const std::int64_t anna = accountOf(*records, "anna");
    const std::int64_t bert = accountOf(*records, "bert");

    // No other photo of these sizes: nothing is compared.
    Contents contents;
    contents.incoming = "first";
    const auto first = store(*records, photoOf(anna, 100), contents);
    ASSERT_EQ(first.outcome, Outcome::Stored);
    contents.incoming = "big";
    ASSERT_EQ(store(*records, photoOf(anna, 200), contents).outcome, Outcome::Stored);
    contents.incoming = "first";
    ASSERT_EQ(store(*records, photoOf(bert, 100), contents).outcome, Outcome::Stored)
        << "another account's photo, even of the same content, is no candidate";
    EXPECT_EQ(contents.asked, Ids{});

    // The same size with other content: compared with the first, and stored too.
    contents.incoming = "other";
    const auto second = store(*records, photoOf(anna, 100), contents);
    ASSERT_EQ(second.outcome, Outcome::Stored);
    EXPECT_EQ(contents.asked, Ids{first.id});

    // The second one's content again, now private: found, and only that photo turns private.
    contents.asked.clear();
    const auto again = store(*records, photoOf(anna, 100, false), contents);
    EXPECT_EQ(again.outcome, Outcome::Duplicate);
    EXPECT_EQ(again.id, second.id);
    EXPECT_EQ(contents.asked, (Ids{first.id, second.id}));
    EXPECT_EQ(kept, 4) << "a duplicate keeps no bytes";
    EXPECT_EQ(records->photosOf("anna", true).size(), 3u);
    const auto secondNow = records->photo(second.id);
    const auto firstNow = records->photo(first.id);
    ASSERT_TRUE(secondNow && firstNow);
    EXPECT_FALSE(secondNow->isPublic);
    EXPECT_TRUE(firstNow->isPublic);
}

// Anna holds one photo of 100 bytes; the next upload of that size is compared with it.
class ComparingTest : public SqliteRecordStoreTest {
protected:
    void SetUp() override {
        records = open();
        ASSERT_TRUE(records);
        anna = accountOf(*records, "anna");
        contents.incoming = "first";
        first = store(*records, photoOf(anna, 100), contents);
        ASSERT_EQ(first.outcome, Outcome::Stored);
    }

    std::unique_ptr<SqliteRecordStore> records;
    std::int64_t anna = 0;
    Contents contents;
    RecordStore::Storing first;
};

TEST_F(ComparingTest, DoesNotHoldUpOtherRequests) {
    // Comparing a large file takes a while: meanwhile another request looks up an account.
    bool answered = false;
    std::future<RecordStore::Lookup> lookup;
    const auto stored = records->storePhoto(
        photoOf(anna, 100),
        [&](std::int64_t) {
            lookup = std::async(std::launch::async, [this] {
                RecordStore::Account found;
                return records->findAccount("anna", found);
            });
            answered = lookup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            return false;
        },
        [](std::int64_t) { return true; });
    EXPECT_TRUE(answered) << "the look-up waited for the comparison";
    EXPECT_EQ(stored.outcome, Outcome::Stored);
    EXPECT_EQ(lookup.get(), RecordStore::Lookup::Found);
}

TEST_F(ComparingTest, FindsAPhotoStoredMeanwhile) {
    // Two uploads of the same new content at once, as after a lost answer: the second
    // finishes while the first is still comparing, and the first finds it.
    contents.incoming = "again";
    std::future<RecordStore::Storing> other;
    std::vector<std::int64_t> asked;
    const auto firstUpload = records->storePhoto(
        photoOf(anna, 100, false),
        [&](std::int64_t id) {
            asked.push_back(id);
            if (asked.size() == 1) {
                other = std::async(std::launch::async,
                                   [&] { return store(*records, photoOf(anna, 100), contents); });
                EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
                    << "the other upload waited for the comparison";
            }
            const auto found = contents.stored.find(id);
            return found != contents.stored.end() && found->second == "again";
        },
        [](std::int64_t) {
            ADD_FAILURE() << "the same content was kept twice";
            return true;
        });
    const RecordStore::Storing second = other.get();
    ASSERT_EQ(second.outcome, Outcome::Stored);
    EXPECT_EQ(firstUpload.outcome, Outcome::Duplicate);
    EXPECT_EQ(firstUpload.id, second.id);
    EXPECT_EQ(asked, (Ids{first.id, second.id}));
    const auto kept = records->photo(second.id);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->isPublic) << "the later privacy";
    EXPECT_EQ(records->photosOf("anna", true).size(), 2u);
}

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

TEST_F(SqliteRecordStoreTest, BringsRecordsOfAnEarlierBuildUpToDate) {
    runSql(file, earlierSchema);
    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening == 1 ? "rebuilt" : "opened again");
        const auto records = open();
        ASSERT_TRUE(records);
        EXPECT_EQ(userVersion(file), 3);
        RecordStore::Account anna;
        ASSERT_EQ(records->findAccount("anna", anna), RecordStore::Lookup::Found);
        EXPECT_EQ(anna.id, 7);
        EXPECT_EQ(records->findTerminal(7, "\x01\x02"), RecordStore::Lookup::Found);
        const auto photos = records->photosOf("anna", true);
        ASSERT_GE(photos.size(), 2u);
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
        if (opening == 2)
            continue;

        // The same content is still found. A new photo is kept under an id never given
        // before: the third one's file may still lie in the data folder.
        Contents contents;
        contents.stored[1] = "picture";
        contents.incoming = "picture";
        const auto again = store(*records, photoOf(7, 5000), contents);
        EXPECT_EQ(again.outcome, Outcome::Duplicate);
        EXPECT_EQ(again.id, 1);
        contents.incoming = "new";
        const auto added = store(*records, photoOf(7, 5000), contents);
        EXPECT_EQ(added.outcome, Outcome::Stored);
        EXPECT_EQ(added.id, 4);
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
    runSql(file, versionTwo);
    const auto records = open();
    ASSERT_TRUE(records);
    EXPECT_EQ(userVersion(file), 3);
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
    EXPECT_EQ(records->findPhotoByContent(2, newDigest, found), RecordStore::Lookup::Missing)
        << "another account's photo";
    EXPECT_EQ(records->findPhotoByContent(1, oldDigest, found), RecordStore::Lookup::Missing);

    // The old photo's content again: the duplicate rule finds it, and it takes the digest.
    contents.stored[1] = "old";
    contents.incoming = "old";
    const auto again = store(*records, photoOf(1, 100, false, oldDigest), contents);
    ASSERT_EQ(again.outcome, Outcome::Duplicate);
    EXPECT_EQ(again.id, 1);
    ASSERT_EQ(records->findPhotoByContent(1, oldDigest, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, 1);

    // Found again by its digest alone, it takes the new privacy.
    EXPECT_FALSE(records->photo(1)->isPublic);
    ASSERT_EQ(records->samePhotoAgain(1, oldDigest, true, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(records->photo(1)->isPublic);
    EXPECT_EQ(records->samePhotoAgain(2, oldDigest, false, found), RecordStore::Lookup::Missing);
    EXPECT_TRUE(records->photo(1)->isPublic);

    // A photo stored with no digest (the digest failed) is found by nothing.
    contents.incoming = "third";
    ASSERT_EQ(store(*records, photoOf(1, 300), contents).outcome, Outcome::Stored);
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
    EXPECT_EQ(userVersion(file), 3);
    // Look-alike names made before stay, each found by its exact name.
    for (const auto& [name, id] :
         {std::pair<std::string, std::int64_t>{"anna", 1}, {"Anna", 2}, {"..", 3}, {"a\xff", 4}}) {
        RecordStore::Account account;
        ASSERT_EQ(records->findAccount(name, account), RecordStore::Lookup::Found) << name;
        EXPECT_EQ(account.id, id);
    }
    EXPECT_EQ(records->findSkeleton(skeletonOf("ANNA")), RecordStore::Lookup::Found);
    EXPECT_EQ(
        records->createAccount("\xd0\xb0nna", skeletonOf("\xd0\xb0nna"), "e@example.org", "h", "t"),
        RecordStore::Creation::LookAlike);
    EXPECT_EQ(records->createAccount("anna", "other", "e@example.org", "h", "t"),
              RecordStore::Creation::NameTaken);

    // The attempts are kept, and those counted long enough ago forgotten.
    RecordStore::Attempts attempts{3, 1000};
    ASSERT_TRUE(records->saveAttempts("subject", attempts, 0));
    RecordStore::Attempts found;
    ASSERT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.left, 3u);
    EXPECT_EQ(found.since, 1000);
    ASSERT_TRUE(records->saveAttempts("other", {1, 2000}, 1001));
    EXPECT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Missing);
    ASSERT_TRUE(records->forgetAttempts("other"));
    EXPECT_EQ(records->findAttempts("other", found), RecordStore::Lookup::Missing);
}

TEST_F(SqliteRecordStoreTest, RefusesRecordsOfALaterBuildAndLeavesThemUnchanged) {
    runSql(file, "CREATE TABLE photos (id INTEGER PRIMARY KEY); PRAGMA user_version = 4;");
    const auto bytesOf = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytesOf(file);
    std::string error;
    EXPECT_FALSE(SqliteRecordStore::open(file, error));
    EXPECT_NE(error.find("later version"), std::string::npos) << error;
    EXPECT_EQ(bytesOf(file), before);
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

} // namespace
