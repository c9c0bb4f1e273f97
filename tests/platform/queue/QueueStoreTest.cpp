/*
 * Tests the SQLite-backed queue of pictures waiting to be published. Rows keep their order, fields
 * and ids across reopening. The store also remembers settled files by their full identity, open
 * questions to the user, a watch point and the last published pictures. Older schema versions are
 * upgraded in place. Files it cannot read as its queue, a link in the file's place, and writes
 * that find the file busy are refused without harm. Most tests change a store on a fresh file,
 * close it, and open the file again to see the change lasted, with readBack checking that the ways
 * of reading agree.
 */
#include "QueueStore.h"

#include "HiveLock.h"
#include "TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sqlite3.h>
#include <sys/stat.h>

using queue::FileIdentity;
using queue::PictureState;
using queue::QueuedPicture;
using queue::QueueStore;

namespace {

// Builds a queued picture with a fixed device, the given inode, a size of 1 MiB (1'048'576 bytes)
// and a fixed modification time in nanoseconds; id is left at its default for add to fill in.
QueuedPicture picture(std::string path, std::uint64_t inode) {
    QueuedPicture result;
    result.path = std::move(path);
    result.file = {2049, inode, 1'048'576, 1'765'000'000'123'456'789};
    result.addedMs = 1'765'000'000'000;
    return result;
}

// Whole file as raw bytes, to compare a file before and after a refused open.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens the file again and reads every picture; readEach must give the same rows in the same order
// as readAll, and countPictures their number, so each test using this also checks those agree.
// EXPECT rather than ASSERT, as gtest's ASSERT can only be used in functions returning void.
std::vector<QueuedPicture> readBack(const std::filesystem::path& file) {
    auto store = QueueStore::open(file);
    EXPECT_NE(store, nullptr);
    std::vector<QueuedPicture> pictures;
    if (store) {
        EXPECT_TRUE(store->readAll(pictures));
        // Read a row at a time, the same rows in the same order, and counted alike.
        std::vector<QueuedPicture> each;
        EXPECT_TRUE(store->readEach([&each](QueuedPicture& picture) { each.push_back(picture); }));
        EXPECT_EQ(each, pictures);
        std::size_t count = 0;
        EXPECT_TRUE(store->countPictures(count));
        EXPECT_EQ(count, pictures.size());
    }
    return pictures;
}

class QueueStoreTest : public testing::Test {
protected:
    TemporaryFolder home;
    // Two folder levels below the temporary folder that do not exist yet, so opening the store has
    // to create them.
    std::filesystem::path file = home.path() / "state" / "lumivista" / "queue.sqlite";
};

TEST_F(QueueStoreTest, PicturesComeBackAfterARestartInTheOrderTheyCameIn) {
    // Names are bytes on Linux: quotes, a line break, a backslash and a byte that is not UTF-8.
    std::vector<QueuedPicture> first = {picture("/home/anna/Pictures/IMG_0001.jpg", 11),
                                        picture("/home/anna/Pictures/\"odd\"\nname\\\xff.jpg", 12)};
    std::vector<QueuedPicture> second = {picture("/media/card/DCIM/MOV_0003.mp4", 13)};
    second[0].state = PictureState::Retrying;
    second[0].attempts = 2;
    second[0].nextAttemptMs = 1'765'000'300'000;
    second[0].lastError = "The service cannot be reached";
    // A large video half sent in pieces: where the service keeps it, and how far it got.
    second[0].resumeUrl = "https://photos.example/photos/files/9f86d081884c7d659a2feaa0c55ad015";
    second[0].resumeOffset = 16'777'216;
    {
        auto store = QueueStore::open(file);
        ASSERT_NE(store, nullptr);
        // add fills in each picture's id, which the comparisons below rely on; ids grow in the
        // order added, across separate add calls.
        ASSERT_TRUE(store->add(first));
        ASSERT_TRUE(store->add(second));
        EXPECT_LT(first[0].id, first[1].id);
        EXPECT_LT(first[1].id, second[0].id);
    }
    // Read back through a second store once the first is closed, so the rows are those on disk.
    const auto pictures = readBack(file);
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_EQ(pictures[0], first[0]);
    EXPECT_EQ(pictures[1], first[1]);
    EXPECT_EQ(pictures[2], second[0]);
}

TEST_F(QueueStoreTest, APictureAddedAfterTheNewestLeftStillGoesLast) {
    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    std::vector<QueuedPicture> pictures = {picture("/a.jpg", 1), picture("/b.jpg", 2)};
    ASSERT_TRUE(store->add(pictures));
    // Removes the picture with the highest id; a table that reused rowids would hand that id out
    // again.
    ASSERT_TRUE(store->remove(pictures[1].id));
    std::vector<QueuedPicture> later = {picture("/c.jpg", 3)};
    ASSERT_TRUE(store->add(later));
    // A reused id would put the new picture where the one that left had been.
    EXPECT_GT(later[0].id, pictures[1].id);
}

TEST_F(QueueStoreTest, ChangesAndDeparturesLastAndSettledFilesAreRemembered) {
    std::vector<QueuedPicture> pictures = {picture("/a.jpg", 1), picture("/b.jpg", 2),
                                           picture("/c.jpg", 3)};
    {
        auto store = QueueStore::open(file);
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->add(pictures));
        // Renamed while waiting, and written again: the row follows the file.
        pictures[0].path = "/Beach.jpg";
        pictures[0].file.size = 2'000'000;
        pictures[0].state = PictureState::Unreadable;
        pictures[0].lastError = "Permission denied";
        // update finds the row by id, so the new path, size, state and error replace the old ones
        // in place.
        ASSERT_TRUE(store->update(pictures[0]));
        // settle takes the picture off the queue and remembers its file identity with the time
        // given, here 1'000.
        ASSERT_TRUE(store->settle(pictures[1].id, pictures[1].file, 1'000));
        ASSERT_TRUE(store->remove(pictures[2].id));
        // A declined picture was never queued: it is only remembered.
        ASSERT_TRUE(store->settle(0, {2049, 99, 10, 20}, 5'000));
        // The row for pictures[2] was removed, so there is nothing for update to change and it
        // reports failure.
        EXPECT_FALSE(store->update(pictures[2])) << "a picture that left cannot come back";
    }
    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    std::vector<QueuedPicture> left;
    ASSERT_TRUE(store->readAll(left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], pictures[0]);

    EXPECT_TRUE(store->wasSettled(pictures[1].file));
    EXPECT_TRUE(store->wasSettled({2049, 99, 10, 20}));
    EXPECT_FALSE(store->wasSettled(pictures[2].file)) << "taken off is not published";
    // wasSettled matches the whole identity: the same device and inode with a size one byte larger
    // counts as a different file.
    FileIdentity writtenAgain = pictures[1].file;
    writtenAgain.size += 1;
    EXPECT_FALSE(store->wasSettled(writtenAgain)) << "a file written again is new again";

    // Forgets settled files whose time is before 2'000: the one settled at 1'000 goes, the one
    // declined at 5'000 stays.
    ASSERT_TRUE(store->forgetSettledBefore(2'000));
    EXPECT_FALSE(store->wasSettled(pictures[1].file));
    EXPECT_TRUE(store->wasSettled({2049, 99, 10, 20}));
}

// A catch-up asks the store whether a file it found is queued: by its path, or as the same
// unchanged file under another name; not by its inode alone, which a new file may have taken
// over from one gone. Each picture is also read back by its id alone.
TEST_F(QueueStoreTest, APictureIsFoundQueuedByItsPathOrAsTheSameFileRenamed) {
    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    std::vector<QueuedPicture> pictures = {picture("/a.jpg", 1), picture("/b\n\"'.jpg", 2),
                                           picture("/gone.jpg", 3)};
    ASSERT_TRUE(store->add(pictures));
    ASSERT_TRUE(store->remove(pictures[2].id));

    // Same path as pictures[0] but another inode, so a match can only come from the path.
    FileIdentity other = pictures[0].file;
    other.inode = 77;
    // Same device and inode as pictures[1] but a later modification time, so it is not the file
    // that was queued.
    FileIdentity reusedInode = pictures[1].file;
    reusedInode.modifiedNs += 1;
    struct Case {
        const char* name;
        std::string path;
        FileIdentity file;
        bool queued;
    };
    const Case cases[] = {
        {"the queued path", "/a.jpg", other, true},
        {"a name with quotes and a line break", "/b\n\"'.jpg", other, true},
        {"the same file renamed", "/renamed.jpg", pictures[1].file, true},
        {"a new file on a reused inode", "/new.jpg", reusedInode, false},
        {"a path that only starts the same", "/a.jpg2", other, false},
        {"a picture taken off", "/gone.jpg", pictures[2].file, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(store->isQueued(testCase.path, testCase.file), testCase.queued);
    }

    QueuedPicture read;
    // readOne fetches one row by id alone, and fails for the row that was removed.
    ASSERT_TRUE(store->readOne(pictures[1].id, read));
    EXPECT_EQ(read, pictures[1]);
    EXPECT_FALSE(store->readOne(pictures[2].id, read));
}

// A queue written by an earlier version is brought up to date in place, its pictures kept; a
// later version than this build's is refused (see below).
TEST_F(QueueStoreTest, AnEarlierVersionsQueueIsBroughtUpToDateInPlace) {
    // The first version's file; the second only added the index by path.
    constexpr const char* firstVersion = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE pictures (
    id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL, device INTEGER NOT NULL,
    inode INTEGER NOT NULL, size INTEGER NOT NULL, modified_ns INTEGER NOT NULL,
    state INTEGER NOT NULL, attempts INTEGER NOT NULL, next_attempt_ms INTEGER NOT NULL,
    last_error TEXT NOT NULL, added_ms INTEGER NOT NULL);
CREATE INDEX pictures_by_file ON pictures (device, inode);
CREATE TABLE settled (
    device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL, settled_ms INTEGER NOT NULL, PRIMARY KEY (device, inode));
CREATE TABLE watch_point (id INTEGER PRIMARY KEY CHECK (id = 1), reached_ms INTEGER NOT NULL);
INSERT INTO pictures VALUES (7, X'2F612E6A7067', 2049, 5, 10, 20, 2, 3, 99, 'timed out', 1);
INSERT INTO settled VALUES (2049, 6, 10, 20, 50);
INSERT INTO watch_point VALUES (1, 40);
PRAGMA application_id = 1280136785; PRAGMA user_version = 1;
)sql";
    // Each later step is applied on top of the earlier ones, so a file of version n is the first
    // version's SQL followed by steps two to n.
    constexpr const char* secondVersion = "CREATE INDEX pictures_by_path ON pictures (path);"
                                          "PRAGMA user_version = 2;";
    constexpr const char* thirdVersion =
        "ALTER TABLE pictures ADD COLUMN resume_url TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE pictures ADD COLUMN resume_offset INTEGER NOT NULL DEFAULT 0;"
        "PRAGMA user_version = 3;";
    constexpr const char* fourthVersion =
        "CREATE INDEX questions ON pictures (path) WHERE state = 5; PRAGMA user_version = 4;";
    constexpr const char* fifthVersion =
        "CREATE TABLE published (id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL, "
        "published_ms INTEGER NOT NULL); PRAGMA user_version = 5;";
    // Builds a fresh file at each schema version from 1 to 5 with raw SQLite, then opens it twice:
    // once to upgrade it and write through the new columns and tables, and again to see that the
    // upgrade and those writes lasted and that opening an upgraded file changes nothing.
    for (const int version : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE("version " + std::to_string(version));
        // Raw sqlite3_open creates no folders, so the test makes them; removing the file gives
        // each version a fresh start.
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::remove(file);
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(database, firstVersion, nullptr, nullptr, nullptr), SQLITE_OK);
        if (version >= 2) {
            ASSERT_EQ(sqlite3_exec(database, secondVersion, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        if (version >= 3) {
            ASSERT_EQ(sqlite3_exec(database, thirdVersion, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        if (version >= 4) {
            ASSERT_EQ(sqlite3_exec(database, fourthVersion, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        if (version >= 5) {
            ASSERT_EQ(sqlite3_exec(database, fifthVersion, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(database);

        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE(opening == 0 ? "brought up to date" : "opened again");
            auto store = QueueStore::open(file);
            ASSERT_NE(store, nullptr);
            std::vector<QueuedPicture> pictures;
            ASSERT_TRUE(store->readAll(pictures));
            ASSERT_EQ(pictures.size(), 1u);
            EXPECT_EQ(pictures[0].id, 7);
            EXPECT_EQ(pictures[0].path, "/a.jpg");
            EXPECT_EQ(pictures[0].state, PictureState::Retrying);
            EXPECT_EQ(pictures[0].lastError, "timed out");
            EXPECT_EQ(pictures[0].resumeUrl, "") << "nothing was sent in pieces before";
            EXPECT_EQ(pictures[0].resumeOffset, 0);
            // isQueued with an empty identity can match only by path, on the row the old SQL
            // wrote; wasSettled and watchPoint read the settled and watch_point rows it inserted.
            EXPECT_TRUE(store->isQueued("/a.jpg", {}));
            EXPECT_TRUE(store->wasSettled({2049, 6, 10, 20}));
            EXPECT_EQ(store->watchPoint(), 40);
            if (opening == 0) {
                // The new columns take what is written from now on.
                pictures[0].resumeUrl = "/photos/files/0123456789abcdef";
                pictures[0].resumeOffset = 8'388'608;
                ASSERT_TRUE(store->update(pictures[0]));
                ASSERT_TRUE(store->readOne(7, pictures[0]));
                EXPECT_EQ(pictures[0].resumeOffset, 8'388'608);
                pictures[0].resumeUrl.clear();
                pictures[0].resumeOffset = 0;
                ASSERT_TRUE(store->update(pictures[0]));
                // An open question is kept as a row of its own state, and holds the watch point.
                ASSERT_TRUE(store->ask("/q.jpg", {2049, 8, 10, 20}, 60));
                ASSERT_TRUE(store->readAll(pictures));
                ASSERT_EQ(pictures.size(), 2u);
                EXPECT_EQ(pictures[1].state, PictureState::Asking);
                ASSERT_TRUE(store->setWatchPoint(70));
                EXPECT_EQ(store->watchPoint(), 40);
                // std::nullopt answers yes; the asking row leaves the queue, which is why the
                // second opening still finds one picture.
                ASSERT_TRUE(store->answer("/q.jpg", std::nullopt, 80));
                // The last pictures published are kept from now on.
                std::vector<QueuedPicture> queued = {picture("/published.jpg", 9)};
                ASSERT_TRUE(store->add(queued));
                // publish takes the picture off the queue and records its path and time; with the
                // refused row removed next, the second opening again finds only the picture with
                // id 7.
                ASSERT_TRUE(store->publish(queued[0].id, queued[0].file, "/published.jpg", 90));
                // A picture refused for good is kept in a state of its own.
                std::vector<QueuedPicture> refused = {picture("/refused.jpg", 11)};
                ASSERT_TRUE(store->add(refused));
                refused[0].state = PictureState::RefusedForGood;
                ASSERT_TRUE(store->update(refused[0]));
                QueuedPicture readBack;
                ASSERT_TRUE(store->readOne(refused[0].id, readBack));
                EXPECT_EQ(readBack.state, PictureState::RefusedForGood);
                ASSERT_TRUE(store->remove(refused[0].id));
            }
            // Read on both openings: what was published on the first must still be there on the
            // second.
            std::vector<queue::PublishedPicture> published;
            ASSERT_TRUE(store->readPublished(published));
            EXPECT_EQ(published, (std::vector<queue::PublishedPicture>{{"/published.jpg", 90}}));
        }
        // Inspects the upgraded file directly for the version number and for the index, columns,
        // question index and table that the steps added.
        ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
        sqlite3_stmt* look = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(database,
                                     "SELECT (SELECT user_version FROM pragma_user_version), "
                                     "(SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                     "AND name = 'pictures_by_path'), "
                                     "(SELECT count(*) FROM pragma_table_info('pictures') WHERE "
                                     "name IN ('resume_url', 'resume_offset')), "
                                     "(SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                                     "AND name = 'questions'), "
                                     "(SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                     "AND name = 'published')",
                                     -1, &look, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(look), SQLITE_ROW);
        // Every starting version ends at 6, one past the last step built here.
        EXPECT_EQ(sqlite3_column_int(look, 0), 6);
        EXPECT_EQ(sqlite3_column_int(look, 1), 1);
        EXPECT_EQ(sqlite3_column_int(look, 2), 2);
        EXPECT_EQ(sqlite3_column_int(look, 3), 1);
        EXPECT_EQ(sqlite3_column_int(look, 4), 1);
        sqlite3_finalize(look);
        sqlite3_close(database);
    }
}

TEST_F(QueueStoreTest, TheWatchPointIsNoneUntilSetAndThenLasts) {
    {
        auto store = QueueStore::open(file);
        ASSERT_NE(store, nullptr);
        // A new file has no watch point at all, not zero.
        EXPECT_EQ(store->watchPoint(), std::nullopt);
        ASSERT_TRUE(store->setWatchPoint(100));
        // A later set replaces the earlier one, and the value survives closing the store.
        ASSERT_TRUE(store->setWatchPoint(250));
    }
    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->watchPoint(), 250);
}

// A question the user has not answered is kept across restarts, once per path, in the order
// asked among the pictures; the catch-up counts it as queued, and the watch point does not pass
// it until it is answered. A "no" remembers the file as declined in the same step.
TEST_F(QueueStoreTest, AnOpenQuestionIsKeptUntilAnsweredAndTheWatchPointWaitsForIt) {
    const FileIdentity asked{2049, 21, 10, 20};
    const FileIdentity second{2049, 22, 10, 20};
    {
        auto store = QueueStore::open(file);
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->setWatchPoint(100));
        std::vector<QueuedPicture> queued = {picture("/queued.jpg", 1)};
        ASSERT_TRUE(store->add(queued));
        // The same path asked twice keeps one row, with the time of the first ask, 110, as checked
        // below.
        ASSERT_TRUE(store->ask("/asked\n\".jpg", asked, 110));
        ASSERT_TRUE(store->ask("/asked\n\".jpg", asked, 120)) << "asked once: kept once";
        ASSERT_TRUE(store->ask("/second.jpg", second, 130));
        // Questions are open, so the watch point stays at 100 even though setWatchPoint reports
        // success.
        ASSERT_TRUE(store->setWatchPoint(200));
        EXPECT_EQ(store->watchPoint(), 100) << "not past a question";
    }
    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    // Rows come in the order added: the queued picture, then each question in the order first
    // asked.
    const std::vector<QueuedPicture> rows = readBack(file);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, PictureState::Waiting);
    EXPECT_EQ(rows[1].path, "/asked\n\".jpg");
    EXPECT_EQ(rows[1].state, PictureState::Asking);
    EXPECT_EQ(rows[1].file, asked);
    EXPECT_EQ(rows[1].addedMs, 110);
    EXPECT_EQ(rows[2].path, "/second.jpg");
    EXPECT_EQ(rows[2].state, PictureState::Asking);
    EXPECT_TRUE(store->isQueued("/second.jpg", {}));
    EXPECT_EQ(store->watchPoint(), 100);
    // Back is allowed: the watcher may still hold a picture born earlier.
    ASSERT_TRUE(store->setWatchPoint(90));
    EXPECT_EQ(store->watchPoint(), 90);

    // An answer that carries the file identity is a no: the row goes and the file is remembered as
    // settled.
    ASSERT_TRUE(store->answer("/asked\n\".jpg", asked, 300));
    EXPECT_TRUE(store->wasSettled(asked)) << "declined";
    ASSERT_TRUE(store->setWatchPoint(200));
    EXPECT_EQ(store->watchPoint(), 90) << "one question is still open";
    // std::nullopt is a yes: the question row goes but nothing is settled.
    ASSERT_TRUE(store->answer("/second.jpg", std::nullopt, 300));
    EXPECT_FALSE(store->wasSettled(second)) << "a yes is queued, not settled";
    ASSERT_TRUE(store->answer("/second.jpg", std::nullopt, 300)) << "answered twice: nothing";
    // With no question left open, the same 200 now takes.
    ASSERT_TRUE(store->setWatchPoint(200));
    EXPECT_EQ(store->watchPoint(), 200);
    std::vector<QueuedPicture> left;
    ASSERT_TRUE(store->readAll(left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, "/queued.jpg");
}

// A picture published leaves the queue, settles, and is kept by name and time among the last
// twenty published, across restarts; the oldest beyond them goes.
TEST_F(QueueStoreTest, TheLastTwentyPublishedAreKeptInTheOrderPublished) {
    // 25 pictures, each with a line break and a quote in its name and its own inode; only the
    // first 24 are published.
    std::vector<QueuedPicture> pictures;
    for (std::uint64_t index = 0; index < 25; ++index)
        pictures.push_back(picture("/p/" + std::to_string(index) + "\n\".jpg", 100 + index));
    {
        auto store = QueueStore::open(file);
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->add(pictures));
        std::vector<queue::PublishedPicture> none;
        ASSERT_TRUE(store->readPublished(none));
        EXPECT_TRUE(none.empty());
        for (std::size_t index = 0; index < 24; ++index) {
            // Published at times 1'000 to 1'023 in turn.
            ASSERT_TRUE(store->publish(pictures[index].id, pictures[index].file,
                                       pictures[index].path, 1'000 + std::int64_t(index)));
        }
    }
    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    std::vector<queue::PublishedPicture> published;
    ASSERT_TRUE(store->readPublished(published));
    // Of 24 published, the 4 oldest are gone: published[0] is pictures[4], published at 1'004, and
    // the list runs oldest first.
    ASSERT_EQ(published.size(), QueueStore::publishedKept);
    for (std::size_t index = 0; index < published.size(); ++index) {
        EXPECT_EQ(published[index].path, pictures[index + 4].path);
        EXPECT_EQ(published[index].publishedMs, 1'004 + std::int64_t(index));
    }
    // A picture dropped from the published list stays settled: pictures[0] is no longer listed but
    // still settled.
    EXPECT_TRUE(store->wasSettled(pictures[0].file));
    EXPECT_TRUE(store->wasSettled(pictures[23].file));
    std::vector<QueuedPicture> left;
    ASSERT_TRUE(store->readAll(left));
    EXPECT_EQ(left, std::vector{pictures[24]}) << "only the one not published waits";
}

TEST_F(QueueStoreTest, TheFolderAndFileAreTheUsersAlone) {
    ASSERT_NE(QueueStore::open(file), nullptr);
    // Only permission bits, with setuid, setgid and sticky, are compared: the folder must be 0700
    // and the file 0600.
    struct stat status {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A file the program cannot read as its queue is refused with a reason and left exactly as it
// was: the pictures in it may still be recovered by a later version or by hand.
TEST_F(QueueStoreTest, AFileThatIsNotThisBuildsQueueIsRefusedAndLeftUntouched) {
    struct Case {
        const char* name;
        const char* sql; // run on a new SQLite file; null for bytes that are not SQLite at all
        sqlite::OpenProblem problem;
        const char* reason;
    };
    // Each case must fail with WrongKind and a reason that contains the given words.
    const Case cases[] = {
        {"a later version's queue",
         "PRAGMA application_id = 1280136785; PRAGMA user_version = 1000;"
         "CREATE TABLE pictures (id INTEGER PRIMARY KEY, path BLOB, priority INTEGER);"
         "INSERT INTO pictures VALUES (1, '/a.jpg', 5);",
         sqlite::OpenProblem::WrongKind, "later version"},
        {"another program's database",
         "CREATE TABLE notes (text TEXT); INSERT INTO notes "
         "VALUES ('keep me');",
         sqlite::OpenProblem::WrongKind, "other tables"},
        {"not a database", nullptr, sqlite::OpenProblem::WrongKind, "is not a publishing queue"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::remove(file);
        if (testCase.sql) {
            sqlite3* database = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(database, testCase.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(database);
        } else {
            // 4096 bytes of one letter, which cannot be the start of a SQLite file.
            std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
        }
        const std::string before = contents(file);

        sqlite::OpenError error;
        EXPECT_EQ(QueueStore::open(file, &error), nullptr);
        EXPECT_EQ(error.problem, testCase.problem);
        EXPECT_NE(error.reason.find(testCase.reason), std::string::npos) << error.reason;
        // Byte for byte unchanged, and no write-ahead log left beside it either.
        EXPECT_EQ(contents(file), before);
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    }
}

TEST_F(QueueStoreTest, ALinkInTheFilesPlaceIsNotFollowed) {
    std::filesystem::create_directories(file.parent_path());
    const auto elsewhere = home.path() / "elsewhere.sqlite";
    // An empty file the link points at; its size staying 0 shows nothing was written through the
    // link.
    std::ofstream(elsewhere) << "";
    std::filesystem::create_symlink(elsewhere, file);
    sqlite::OpenError error;
    EXPECT_EQ(QueueStore::open(file, &error), nullptr);
    EXPECT_EQ(error.problem, sqlite::OpenProblem::Unsafe);
    EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
}

TEST_F(QueueStoreTest, AWriteThatFindsTheQueueBusyFailsAloneAndTheNextLands) {
    // A busy timeout of 20 ms, so a write blocked by another connection gives up quickly.
    auto store = QueueStore::open(file, nullptr, std::chrono::milliseconds(20));
    ASSERT_NE(store, nullptr);
    std::vector<QueuedPicture> kept = {picture("/kept.jpg", 1)};
    ASSERT_TRUE(store->add(kept));
    {
        // Another connection holds the write lock until the end of this block.
        HiveLock other(file, HiveLock::Kind::Immediate);
        ASSERT_TRUE(other.isHeld());
        std::vector<QueuedPicture> refused = {picture("/later.jpg", 2)};
        EXPECT_FALSE(store->add(refused));
        EXPECT_EQ(refused[0].id, 0) << "no id for a picture that was not stored";
        // Reading goes on while another writes: the file is in write-ahead mode.
        std::vector<QueuedPicture> pictures;
        ASSERT_TRUE(store->readAll(pictures));
        EXPECT_EQ(pictures.size(), 1u);
    }
    // The lock ended with the block, so the same picture, in a new vector, now lands.
    std::vector<QueuedPicture> later = {picture("/later.jpg", 2)};
    ASSERT_TRUE(store->add(later));
    EXPECT_EQ(readBack(file).size(), 2u);
}

TEST(QueueStorePathTest, LivesInTheStateFolder) {
    const char* saved = std::getenv("XDG_STATE_HOME");
    // Copied, because the string getenv returned may be overwritten once setenv runs.
    const std::string restore = saved ? saved : "";
    ::setenv("XDG_STATE_HOME", "/tmp/state-home", 1);
    // An absolute XDG_STATE_HOME is used as the state folder.
    EXPECT_EQ(QueueStore::defaultPath(), "/tmp/state-home/lumivista/queue.sqlite");
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    // A relative one is ignored, and the path falls back to .local/state under HOME.
    EXPECT_EQ(QueueStore::defaultPath(),
              std::filesystem::path(std::getenv("HOME")) / ".local/state/lumivista/queue.sqlite");
    // Puts the variable back as it was, or removes it, so later tests see the environment they
    // started with.
    if (saved)
        ::setenv("XDG_STATE_HOME", restore.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

} // namespace
