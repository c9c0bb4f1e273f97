/*
 * Tests Migration, which copies one data folder's records and photo bytes into a target record
 * store and byte store, and Migration::openSource, which opens an old folder's records for the
 * move. SourceFolder builds the old folder with the service's own Credentials, SqliteRecordStore
 * and FolderByteStore. The fixture runs for each record store kind and migrates into a fresh
 * target; expectEverythingMoved then compares accounts, photos, digests, thumbnails, attempts,
 * sign-ins and new ids, and checks by snapshot that the old folder's bytes and times are
 * unchanged. FailingBytes wraps the target byte store to stop a move partway, after which a later
 * run must finish the same move. Other tests damage the source's files or records and check what
 * is refused, skipped or reported.
 */
#include "Migration.h"

#include "AccountName.h"
#include "ContentDigest.h"
#include "Credentials.h"
#include "FolderByteStore.h"
#include "PasswordHasher.h"
#include "RecordStoreTest.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Deterministic bytes: seed plus position modulo 251, wrapping as char. bytesOf(3, 'a') is "abc",
// and different seeds give different contents.
std::string bytesOf(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at)
        bytes[at] = static_cast<char>(seed + static_cast<char>(at % 251));
    return bytes;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    // Truncates first, so rewriting a file replaces all its bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readBytes(PieceReader& reader) {
    std::string bytes;
    char piece[65536];
    for (;;) {
        // Reads at the offset reached so far. The loop ends on a failed read or on a read of 0
        // bytes and returns what was read until then.
        const auto count = reader.read(bytes.size(), piece);
        if (!count || *count == 0)
            return bytes;
        bytes.append(piece, *count);
    }
}

// Every file under a folder, with its bytes and its modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshotOf(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, std::int64_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string bytes;
        if (S_ISREG(status.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // The modification time is kept in nanoseconds, so any rewrite of a file changes the
        // snapshot, even one with the same bytes.
        files[entry.path().string()] = {bytes, static_cast<std::int64_t>(status.st_mtim.tv_sec) *
                                                       1'000'000'000 +
                                                   status.st_mtim.tv_nsec};
    }
    return files;
}

// A target's byte store that fails once `failAfter` photos are kept: either while the next
// one's bytes are written, or once its bytes are kept, before its record (as a process
// killed at those moments).
class FailingBytes final : public ByteStore {
public:
    enum class Moment { Writing, AfterKeeping };

    // left counts the keeps still allowed to succeed and goes down by one on every keep.
    FailingBytes(ByteStore& bytes, int failAfter, Moment moment)
        : bytes(bytes), left(failAfter), moment(moment) {}

    std::unique_ptr<Upload> beginUpload() override {
        auto upload = bytes.beginUpload();
        // Only an upload begun while left is exactly 0 is wrapped so that it fails while writing.
        if (upload && left == 0 && moment == Moment::Writing)
            return std::make_unique<Failing>(std::move(upload));
        return upload;
    }
    std::unique_ptr<Upload> adopt(const fs::path& complete) override {
        return bytes.adopt(complete);
    }
    // With failAfter 2, the first two keeps pass through (left goes 2 to 1, then 1 to 0). The
    // third finds 0, leaves left at -1 and fails, as does every later keep. In AfterKeeping the
    // inner store keeps the bytes first, which leaves bytes with no record.
    bool keep(Upload& upload, std::int64_t id) override {
        if (left-- > 0)
            return bytes.keep(upload, id);
        if (moment == Moment::AfterKeeping) {
            EXPECT_TRUE(bytes.keep(upload, id));
        }
        return false;
    }
    // Everything else is passed straight through to the wrapped store.
    std::optional<fs::path> photoFile(std::int64_t id) override { return bytes.photoFile(id); }
    std::shared_ptr<PieceReader> openPhoto(std::int64_t id) override { return bytes.openPhoto(id); }
    fs::path thumbnailPath(std::int64_t id) override { return bytes.thumbnailPath(id); }
    bool send(Upload& upload) override { return bytes.send(upload); }
    bool comparesDigests() const override { return bytes.comparesDigests(); }
    std::optional<fs::path> uploadFile(const Upload& upload) override {
        return bytes.uploadFile(upload);
    }
    bool keepThumbnail(std::int64_t id) override { return bytes.keepThumbnail(id); }
    bool fetchThumbnail(std::int64_t id) override { return bytes.fetchThumbnail(id); }
    bool sameBytes(Upload& upload, std::int64_t id, std::string_view sha256) override {
        return bytes.sameBytes(upload, id, sha256);
    }
    std::optional<std::uint64_t> freeSpace() override { return bytes.freeSpace(); }

private:
    // Takes the first piece, then fails.
    class Failing final : public Upload {
    public:
        explicit Failing(std::unique_ptr<Upload> upload) : upload(std::move(upload)) {}
        // The second write and every later one fail, so an upload that needs more than one piece
        // fails while writing. One that fits in a single piece still fails at keep.
        bool write(std::string_view piece) override {
            if (wrote)
                return false;
            wrote = true;
            return upload->write(piece);
        }
        bool reserve(std::uint64_t size, std::uint64_t keepFree) override {
            return upload->reserve(size, keepFree);
        }
        bool finish() override { return upload->finish(); }
        std::uint64_t size() const override { return upload->size(); }

    private:
        std::unique_ptr<Upload> upload;
        bool wrote = false;
    };

    ByteStore& bytes;
    int left;
    Moment moment;
};

// One photo as the source folder stores it. withDigest false leaves its record without a SHA-256.
struct SourcePhoto {
    std::string account;
    std::string fileName;
    GalleryPhoto::Kind kind = GalleryPhoto::Kind::Jpeg;
    bool isPublic = true;
    std::string bytes;
    bool withDigest = true;
};

// A data folder of the service made by its own code: accounts made through the credentials,
// photos stored as an upload stores them, and then closed, as a stopped service leaves it.
class SourceFolder final {
public:
    // Both stores are locals, so they close when the constructor ends, before any move reads the
    // folder.
    explicit SourceFolder(const fs::path& folder, PasswordHasher& hasher) : data(folder) {
        fs::create_directories(data);
        std::string error;
        auto records = SqliteRecordStore::open(data / "records.sqlite", error);
        EXPECT_TRUE(records) << error;
        FolderByteStore bytes;
        EXPECT_TRUE(bytes.open(data, error)) << error;
        Credentials credentials(*records, hasher);
        for (const char* name : {"anna", "bert"}) {
            const auto made = credentials.create(name, std::string(name) + "-secret",
                                                 std::string(name) + "@example.org");
            EXPECT_EQ(made.outcome, Credentials::Outcome::Done);
            // Each account's terminal id, kept to check after the move that the device still signs
            // in.
            terminals[name] = made.terminalId;
        }
        // A wrong password: its attempt is counted, and must stay counted.
        EXPECT_EQ(credentials.signIn("bert", "wrong").outcome, Credentials::Outcome::Mismatch);

        // One JPEG content shared by three photos: two of the first account, which are stored
        // once, and one of the second account, which is stored again.
        const std::string jpeg = bytesOf(70'000, 'a');
        const SourcePhoto photos[] = {
            {"anna", "IMG_0001.jpg", GalleryPhoto::Kind::Jpeg, true, jpeg},
            {"anna", "it's \"quoted\"\\.jpg", GalleryPhoto::Kind::Jpeg, false, bytesOf(5, 'q')},
            // Larger than a piece of the move, so that it goes in several.
            {"anna", "clip\r\nnext.mp4", GalleryPhoto::Kind::Mp4, true,
             bytesOf((std::size_t{5} << 19) + 7, 'v')},
            // The first one again, now private: stored once.
            {"anna", "IMG_0001 copy.jpg", GalleryPhoto::Kind::Jpeg, false, jpeg},
            {"bert", std::string("bad\xff\xfe name.jpg"), GalleryPhoto::Kind::Jpeg, true, jpeg},
            // From before the digests were kept.
            {"bert", "old.jpg", GalleryPhoto::Kind::Jpeg, true, bytesOf(1234, 'o'), false},
        };
        for (const SourcePhoto& photo : photos) {
            RecordStore::Account account;
            EXPECT_EQ(records->findAccount(photo.account, account), RecordStore::Lookup::Found);
            RecordStore::NewPhoto record;
            record.account = account.id;
            record.fileName = photo.fileName;
            record.isPublic = photo.isPublic;
            record.kind = photo.kind;
            record.mimeType = std::string(mimeTypeOf(photo.kind));
            record.size = photo.bytes.size();
            // A fixed base plus size % 1000: 70,000 bytes give the base itself, and 5 bytes give
            // the base plus 5.
            record.uploadedAt = 1'700'000'000 + static_cast<std::int64_t>(record.size % 1000);
            if (photo.withDigest)
                record.sha256 = ContentDigest::of(photo.bytes);
            // The bytes are first written and finished as an upload. storePhoto then uses
            // sameBytes to compare them against a candidate id, or keep to store them under the
            // new id.
            auto upload = bytes.beginUpload();
            EXPECT_TRUE(upload && upload->write(photo.bytes) && upload->finish());
            const auto stored = records->storePhoto(
                record,
                [&](std::int64_t id) { return bytes.sameBytes(*upload, id, record.sha256); },
                [&](std::int64_t id) { return bytes.keep(*upload, id); });
            EXPECT_NE(stored.outcome, RecordStore::Storing::Outcome::Failed);
            // Keyed by the id storePhoto returns, so the duplicate lands on its original's id and
            // the map ends with 5 entries.
            contents[stored.id] = photo.bytes;
        }
        EXPECT_EQ(contents.size(), 5u) << "the copy is stored once";
        // Only photo 1 gets a thumbnail, so a move can carry at most one.
        writeBytes(bytes.thumbnailPath(1), "thumbnail of 1");
    }

    const fs::path data;
    std::map<std::string, std::string> terminals;
    // Each stored id's bytes, as they are expected in the target.
    std::map<std::int64_t, std::string> contents;
};

class MigrationTest : public RecordStoreTest {
protected:
    // Builds the source, opens the target byte store in its own folder and opens the target record
    // store, then takes the snapshot tests compare against. Tests that change the source on
    // purpose take the snapshot again.
    void SetUp() override {
        RecordStoreTest::SetUp();
        source = std::make_unique<SourceFolder>(folder.path() / "old", hasher);
        std::string error;
        fs::create_directories(folder.path() / "new");
        ASSERT_TRUE(targetBytes.open(folder.path() / "new", error)) << error;
        target = open();
        ASSERT_TRUE(target);
        before = snapshotOf(source->data);
    }

    // Runs a move into the target, through `bytes` (the target's own by default).
    bool migrate(std::string& error, ByteStore* bytes = nullptr) {
        // Each run gets a fresh scratch folder, numbered by runs, for openSource to work in. The
        // target and told carry over between runs.
        const fs::path scratch = folder.path() / ("scratch" + std::to_string(++runs));
        fs::create_directories(scratch);
        const auto records = Migration::openSource(source->data, scratch, error);
        if (!records)
            return false;
        // Progress and result messages go to told, which the tests search.
        Migration migration(*records, source->data, *target, bytes ? *bytes : targetBytes, told);
        const bool moved = migration.run(error);
        // The summary is taken even when the run fails.
        summary = migration.summary();
        return moved;
    }

    // Everything of the source is in the target, readable as the service reads it.
    void expectEverythingMoved() {
        std::string error;
        // The source's records are opened again, apart from the runs, as the reference to compare
        // against.
        const fs::path scratch = folder.path() / ("compare" + std::to_string(++runs));
        fs::create_directories(scratch);
        const auto old = Migration::openSource(source->data, scratch, error);
        ASSERT_TRUE(old) << error;

        std::vector<RecordStore::AccountRecord> oldAccounts;
        std::vector<RecordStore::AccountRecord> newAccounts;
        ASSERT_TRUE(old->allAccounts(oldAccounts) && target->allAccounts(newAccounts));
        ASSERT_EQ(newAccounts.size(), oldAccounts.size());
        // Accounts are compared by position, so both stores must list them in the same order, with
        // the same ids, hashes and terminal hashes.
        for (std::size_t at = 0; at < oldAccounts.size(); ++at) {
            EXPECT_EQ(newAccounts[at].id, oldAccounts[at].id);
            EXPECT_EQ(newAccounts[at].name, oldAccounts[at].name);
            EXPECT_EQ(newAccounts[at].email, oldAccounts[at].email);
            EXPECT_EQ(newAccounts[at].passwordHash, oldAccounts[at].passwordHash);
            EXPECT_EQ(newAccounts[at].skeleton, oldAccounts[at].skeleton);
            EXPECT_EQ(newAccounts[at].terminalHashes, oldAccounts[at].terminalHashes);
        }

        std::vector<RecordStore::PhotoRecord> oldPhotos;
        std::vector<RecordStore::PhotoRecord> newPhotos;
        // Lists up to 100 photos from id 0 on, enough for the 5 stored here.
        ASSERT_TRUE(old->photosAfter(0, 100, oldPhotos) && target->photosAfter(0, 100, newPhotos));
        ASSERT_EQ(newPhotos.size(), source->contents.size());
        ASSERT_EQ(newPhotos.size(), oldPhotos.size());
        for (std::size_t at = 0; at < oldPhotos.size(); ++at) {
            const auto& was = oldPhotos[at];
            const auto& now = newPhotos[at];
            EXPECT_EQ(now.id, was.id);
            EXPECT_EQ(now.photo.account, was.photo.account);
            EXPECT_EQ(now.photo.fileName, was.photo.fileName);
            EXPECT_EQ(now.photo.isPublic, was.photo.isPublic);
            EXPECT_EQ(now.photo.kind, was.photo.kind);
            EXPECT_EQ(now.photo.mimeType, was.photo.mimeType);
            EXPECT_EQ(now.photo.size, was.photo.size);
            EXPECT_EQ(now.photo.uploadedAt, was.photo.uploadedAt);
            const std::string& content = source->contents[was.id];
            EXPECT_EQ(now.photo.sha256, ContentDigest::of(content))
                << "the digest kept, or filled in where it was missing";
            // The bytes are read back through the target byte store, as the service would serve
            // them.
            const auto reader = targetBytes.openPhoto(was.id);
            ASSERT_TRUE(reader) << was.id;
            EXPECT_TRUE(readBytes(*reader) == content) << "photo " << was.id;
            // Found again as the same content, as the duplicate rule needs.
            std::int64_t same = 0;
            EXPECT_EQ(
                target->findPhotoByContent(was.photo.account, ContentDigest::of(content), same),
                RecordStore::Lookup::Found);
            EXPECT_EQ(same, was.id);
        }
        // The thumbnail of photo 1 must arrive with its content.
        std::ifstream thumbnail(targetBytes.thumbnailPath(1), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(thumbnail), {}), "thumbnail of 1");
        EXPECT_EQ(target->photosOf("anna", false).value().size(), 1u) << "privacy kept";

        // The attempt counted before the move still counts.
        std::vector<std::pair<std::string, RecordStore::Attempts>> oldAttempts;
        std::vector<std::pair<std::string, RecordStore::Attempts>> newAttempts;
        ASSERT_TRUE(old->allAttempts(oldAttempts) && target->allAttempts(newAttempts));
        ASSERT_EQ(oldAttempts.size(), 1u);
        ASSERT_EQ(newAttempts.size(), 1u);
        EXPECT_EQ(newAttempts[0].first, oldAttempts[0].first);
        // One wrong guess was counted when the source was built, so one guess fewer is left.
        EXPECT_EQ(newAttempts[0].second.left, Credentials::allowedGuesses - 1);
        EXPECT_EQ(newAttempts[0].second.since, oldAttempts[0].second.since);

        // The old passwords and devices sign in; a wrong password does not.
        Credentials credentials(*target, hasher);
        EXPECT_EQ(credentials.signIn("anna", "anna-secret").outcome, Credentials::Outcome::Done);
        EXPECT_EQ(credentials.check("bert", "bert-secret", source->terminals["bert"]).outcome,
                  Credentials::Outcome::Done);
        EXPECT_EQ(credentials.signIn("anna", "bert-secret").outcome,
                  Credentials::Outcome::Mismatch);

        // New photos and accounts are given ids the moved ones do not have.
        Contents newContent;
        newContent.incoming = "new";
        // A new photo stored in the target after the move.
        const auto stored = store(*target, photoOf(newAccounts[0].id, 3), newContent);
        ASSERT_EQ(stored.outcome, RecordStore::Storing::Outcome::Stored);
        EXPECT_GT(stored.id, oldPhotos.back().id);
        EXPECT_EQ(credentials.create("carl", "carl-secret", "carl@example.org").outcome,
                  Credentials::Outcome::Done);
        RecordStore::Account carl;
        EXPECT_EQ(target->findAccount("carl", carl), RecordStore::Lookup::Found);
        EXPECT_GT(carl.id, newAccounts.back().id);

        EXPECT_EQ(snapshotOf(source->data), before) << "the old data folder is left as it was";
    }

    TemporaryFolder folder;
    // The cheapest settings PasswordHasher offers, used both for building the source and for the
    // checks.
    PasswordHasher hasher{PasswordHasher::cheapest()};
    std::unique_ptr<SourceFolder> source;
    FolderByteStore targetBytes;
    std::unique_ptr<RecordStore> target;
    std::map<std::string, std::pair<std::string, std::int64_t>> before;
    Migration::Summary summary;
    // Collects what the runs report. It is never cleared, so it holds the text of every run in a
    // test.
    std::ostringstream told;
    // Numbers the scratch folders of migrate and expectEverythingMoved.
    int runs = 0;
};

// Names each instance after its record store kind.
std::string nameOfKind(const testing::TestParamInfo<RecordStoreKind>& kind) {
    return kind.param.name;
}

TEST_P(MigrationTest, MovesEverythingAndLeavesTheOldFolderAsItWas) {
    std::string error;
    ASSERT_TRUE(migrate(error)) << error;
    EXPECT_EQ(summary.accounts, 2u);
    EXPECT_EQ(summary.photos, 5u);
    EXPECT_EQ(summary.thumbnails, 1u);
    EXPECT_TRUE(summary.damaged.empty());
    EXPECT_NE(told.str().find("moved 2 accounts and 5 photos"), std::string::npos) << told.str();

    // Again: nothing more to do, and nothing doubled.
    ASSERT_TRUE(migrate(error)) << error;
    // A second run over the same target finds all five photos already there and moves nothing.
    EXPECT_EQ(summary.accounts, 0u);
    EXPECT_EQ(summary.photos, 0u);
    EXPECT_EQ(summary.photosThere, 5u);
    expectEverythingMoved();
}

TEST_P(MigrationTest, AnInterruptedMoveGoesOnToTheSameEnd) {
    struct Case {
        const char* name;
        int failAfter;
        FailingBytes::Moment moment;
    };
    const Case cases[] = {
        {"while the video's bytes are written", 2, FailingBytes::Moment::Writing},
        {"between a photo's bytes and its record", 3, FailingBytes::Moment::AfterKeeping},
        {"before the first photo", 0, FailingBytes::Moment::Writing},
    };
    // Each case starts over with a new target record store of the same kind. The target byte store
    // and its files carry over from earlier cases.
    for (const Case& interruption : cases) {
        SCOPED_TRACE(interruption.name);
        place = GetParam().make();
        target = open();
        ASSERT_TRUE(target);
        FailingBytes failing(targetBytes, interruption.failAfter, interruption.moment);
        std::string error;
        // The failing run returns false, and its error mentions a photo.
        EXPECT_FALSE(migrate(error, &failing));
        EXPECT_NE(error.find("photo"), std::string::npos) << error;
        std::vector<RecordStore::PhotoRecord> moved;
        ASSERT_TRUE(target->photosAfter(0, 100, moved));
        EXPECT_EQ(moved.size(), static_cast<std::size_t>(interruption.failAfter))
            << "no record without its bytes";

        // The rerun uses the plain target byte store. It must count the photos already there and
        // finish the move.
        ASSERT_TRUE(migrate(error)) << error;
        EXPECT_EQ(summary.photosThere, static_cast<std::size_t>(interruption.failAfter));
        expectEverythingMoved();
    }
}

TEST_P(MigrationTest, RefusesATargetHoldingOtherRecordsWithoutWritingToIt) {
    // A target whose only record is an account the source never had.
    Credentials credentials(*target, hasher);
    ASSERT_EQ(credentials.create("carl", "carl-secret", "carl@example.org").outcome,
              Credentials::Outcome::Done);
    std::string error;
    EXPECT_FALSE(migrate(error));
    EXPECT_NE(error.find("did not come from"), std::string::npos) << error;
    RecordStore::Account anna;
    // Nothing from the source was written: no source account, no photo record and no photo file.
    EXPECT_EQ(target->findAccount("anna", anna), RecordStore::Lookup::Missing);
    std::vector<RecordStore::PhotoRecord> photos;
    ASSERT_TRUE(target->photosAfter(0, 10, photos));
    EXPECT_TRUE(photos.empty());
    EXPECT_FALSE(targetBytes.photoFile(1));
}

TEST_P(MigrationTest, RefusesATargetHoldingAnotherServicesAccountOfTheSameName) {
    // Another service's first account, also called anna: the same id and name, another hash.
    Credentials credentials(*target, hasher);
    ASSERT_EQ(credentials.create("anna", "anna-secret", "anna@example.org").outcome,
              Credentials::Outcome::Done);
    std::string error;
    EXPECT_FALSE(migrate(error));
    EXPECT_NE(error.find("did not come from"), std::string::npos) << error;
    std::vector<RecordStore::PhotoRecord> photos;
    ASSERT_TRUE(target->photosAfter(0, 10, photos));
    EXPECT_TRUE(photos.empty());
}

TEST_P(MigrationTest, SkipsAndNamesPhotosWhoseBytesAreMissingOrNotAFile) {
    // Photo 2's file gone, photo 3's a FIFO, which must not hold the move up.
    const fs::path photos = source->data / "photos";
    ASSERT_EQ(::unlink((photos / "2.photo").c_str()), 0);
    ASSERT_EQ(::unlink((photos / "3.photo").c_str()), 0);
    ASSERT_EQ(::mkfifo((photos / "3.photo").c_str(), 0600), 0);
    // Snapshot again, after the deliberate changes.
    before = snapshotOf(source->data);
    std::string error;
    ASSERT_TRUE(migrate(error)) << error;
    // Damaged ids are reported in order, and the other three photos still move.
    EXPECT_EQ(summary.damaged, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(summary.photos, 3u);
    EXPECT_NE(told.str().find("ids 2 3"), std::string::npos) << told.str();
    EXPECT_FALSE(target->photo(2));
    EXPECT_FALSE(target->photo(3));
    // Photo 4, which comes after the damaged ones, is moved all the same.
    EXPECT_TRUE(target->photo(4));
    EXPECT_EQ(snapshotOf(source->data), before);
}

TEST_P(MigrationTest, MovesPhotosWhateverTheirIdsAndCountsThemAll) {
    // Records edited by hand, or by something else than the service, may give a photo an id of
    // 0 or below: they are photos as any other, and counted with the others.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open((source->data / "records.sqlite").c_str(), &database), SQLITE_OK);
    // Copies photo 1's row under ids 0 and -7 with size 5, and writes a matching 5-byte file for
    // each, seeded 'm' and 'f'. sha256 is not among the columns given.
    for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-7}}) {
        const std::string copy = "INSERT INTO photos (id, account, file_name, is_public, kind, "
                                 "mime_type, size, uploaded_at) SELECT " +
                                 std::to_string(id) +
                                 ", account, file_name, is_public, kind, mime_type, 5, "
                                 "uploaded_at FROM photos WHERE id = 1";
        ASSERT_EQ(sqlite3_exec(database, copy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string content = bytesOf(5, static_cast<char>('m' + id));
        writeBytes(source->data / "photos" / (std::to_string(id) + ".photo"), content);
        source->contents[id] = content;
    }
    sqlite3_close(database);
    before = snapshotOf(source->data);

    std::string error;
    ASSERT_TRUE(migrate(error)) << error;
    // The five original photos plus the two added make 7.
    EXPECT_EQ(summary.photos, 7u);
    EXPECT_TRUE(summary.damaged.empty());
    EXPECT_NE(told.str().find("moving 7 photos"), std::string::npos) << told.str();
    EXPECT_NE(told.str().find("7 of 7 photos"), std::string::npos) << told.str();
    EXPECT_NE(told.str().find("moved 2 accounts and 7 photos"), std::string::npos) << told.str();
    for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-7}}) {
        EXPECT_TRUE(target->photo(id)) << id;
        const auto reader = targetBytes.openPhoto(id);
        ASSERT_TRUE(reader) << id;
        EXPECT_EQ(readBytes(*reader), source->contents[id]) << id;
    }

    // Again: every one of them is found there.
    ASSERT_TRUE(migrate(error)) << error;
    EXPECT_EQ(summary.photos, 0u);
    EXPECT_EQ(summary.photosThere, 7u);
    EXPECT_EQ(snapshotOf(source->data), before);
}

TEST_P(MigrationTest, FollowsNoLinkOutOfTheOldDataFolder) {
    // photos/ and thumbnails/ links to folders elsewhere holding files of the right names
    // and sizes: the move must not take them into the gallery.
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // photos/ and thumbnails/ are moved out and replaced by links to where they went.
    for (const char* name : {"photos", "thumbnails"}) {
        fs::rename(source->data / name, elsewhere / name);
        fs::create_directory_symlink(elsewhere / name, source->data / name);
    }
    before = snapshotOf(source->data);
    std::string error;
    // The move refuses a linked photos folder outright, before storing anything.
    EXPECT_FALSE(migrate(error));
    EXPECT_NE(error.find((source->data / "photos").string() + " is not a folder"),
              std::string::npos)
        << error;
    std::vector<RecordStore::PhotoRecord> moved;
    // Lists from the lowest id, so records with ids of 0 or below would show too.
    ASSERT_TRUE(target->photosAfter(std::numeric_limits<std::int64_t>::min(), 100, moved));
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(targetBytes.photoFile(1));

    // The photos where they belong and only the thumbnails behind a link: those are made
    // again by the service, and not taken from elsewhere.
    ASSERT_TRUE(fs::remove(source->data / "photos"));
    fs::rename(elsewhere / "photos", source->data / "photos");
    before = snapshotOf(source->data);
    ASSERT_TRUE(migrate(error)) << error;
    EXPECT_EQ(summary.photos, 5u);
    // The thumbnails behind the link are not taken.
    EXPECT_EQ(summary.thumbnails, 0u);
    EXPECT_FALSE(fs::exists(targetBytes.thumbnailPath(1)));
    EXPECT_EQ(snapshotOf(source->data), before);
}

// One instance of every test for each record store kind, with an empty prefix.
INSTANTIATE_TEST_SUITE_P(, MigrationTest, testing::ValuesIn(recordStoreKinds()), nameOfKind);

// The old folder's records, as the move reads them.
TEST(MigrationSourceTest, RefusesRecordsOfALaterVersionAndLeavesThemAsTheyAre) {
    TemporaryFolder folder;
    PasswordHasher hasher{PasswordHasher::cheapest()};
    // A source folder as the service leaves it, then marked with a records version this build does
    // not know.
    SourceFolder source(folder.path() / "old", hasher);
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open((source.data / "records.sqlite").c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    const auto before = snapshotOf(source.data);
    fs::create_directories(folder.path() / "scratch");
    std::string error;
    // The open is refused, the file is named in the error, and the folder is left unchanged.
    EXPECT_FALSE(Migration::openSource(source.data, folder.path() / "scratch", error));
    EXPECT_NE(error.find("later version"), std::string::npos) << error;
    EXPECT_NE(error.find((source.data / "records.sqlite").string()), std::string::npos) << error;
    EXPECT_EQ(snapshotOf(source.data), before);

    // A folder without records.sqlite is refused too.
    EXPECT_FALSE(
        Migration::openSource(folder.path() / "nothing", folder.path() / "scratch", error));
    EXPECT_NE(error.find("no records.sqlite"), std::string::npos) << error;
}

TEST(MigrationSourceTest, RefusesForeignTablesOfTheRightVersionSayingSo) {
    // Another program's file that happens to carry this build's version: tables of the same
    // names with other columns, or other tables altogether.
    const char* foreign[] = {
        "CREATE TABLE photos (x INTEGER); CREATE TABLE accounts (y TEXT); PRAGMA user_version = 4",
        "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT); PRAGMA user_version = 4",
        "CREATE TABLE photos (id INTEGER PRIMARY KEY, account INTEGER, file_name BLOB); "
        "PRAGMA user_version = 4",
    };
    // Each case writes its tables into a fresh folder and marks the file as version 4.
    for (const char* tables : foreign) {
        SCOPED_TRACE(tables);
        TemporaryFolder folder;
        const fs::path data = folder.path() / "old";
        fs::create_directories(data);
        sqlite3* database = nullptr;
        ASSERT_EQ(sqlite3_open((data / "records.sqlite").c_str(), &database), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(database, tables, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(database);
        const auto before = snapshotOf(data);
        fs::create_directories(folder.path() / "scratch");
        std::string error;
        EXPECT_FALSE(Migration::openSource(data, folder.path() / "scratch", error));
        // The message must not carry SQLite's text for a success code, "not an error"; it must say
        // plainly that the tables are foreign.
        EXPECT_EQ(error.find("not an error"), std::string::npos) << error;
        EXPECT_NE(error.find("not the tables of this service"), std::string::npos) << error;
        EXPECT_NE(error.find((data / "records.sqlite").string()), std::string::npos) << error;
        EXPECT_EQ(snapshotOf(data), before);
    }
}

TEST(MigrationSourceTest, ReadsWhatTheServiceCommittedToItsJournalOnly) {
    TemporaryFolder folder;
    PasswordHasher hasher{PasswordHasher::cheapest()};
    SourceFolder source(folder.path() / "old", hasher);
    // A change committed to the journal and not yet written back into the file, as a service
    // that was killed leaves it: the connection stays open, so the journal stays.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open((source.data / "records.sqlite").c_str(), &database), SQLITE_OK);
    // With automatic checkpoints off, the update stays in the -wal file and is not copied into
    // records.sqlite.
    ASSERT_EQ(sqlite3_exec(database,
                           "PRAGMA wal_autocheckpoint = 0; UPDATE photos SET is_public = 0 "
                           "WHERE id = 4",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(fs::exists(source.data / "records.sqlite-wal"));
    fs::create_directories(folder.path() / "scratch");
    std::string error;
    // Opened while the writing connection is still open, because closing the last connection would
    // by default checkpoint the journal and delete it.
    const auto records = Migration::openSource(source.data, folder.path() / "scratch", error);
    sqlite3_close(database);
    ASSERT_TRUE(records) << error;
    const auto photo = records->photo(4);
    ASSERT_TRUE(photo);
    // Photo 4 reads as private, a change that exists only in the journal.
    EXPECT_FALSE(photo->isPublic);
}

TEST(MigrationSourceTest, ReadsRecordsOfAnEarlierVersionAndLeavesThemAsTheyAre) {
    TemporaryFolder folder;
    PasswordHasher hasher{PasswordHasher::cheapest()};
    SourceFolder source(folder.path() / "old", hasher);
    // As a build that kept no SHA-256 of the photos left them.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open((source.data / "records.sqlite").c_str(), &database), SQLITE_OK);
    // Drops the sha256 and object_key columns together with their indexes, and marks the file as
    // version 2.
    ASSERT_EQ(sqlite3_exec(database,
                           "DROP INDEX photos_by_sha256; ALTER TABLE photos DROP COLUMN sha256; "
                           "DROP INDEX photos_by_object_key; "
                           "ALTER TABLE photos DROP COLUMN object_key; PRAGMA user_version = 2",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    const auto before = snapshotOf(source.data);
    fs::create_directories(folder.path() / "scratch");
    std::string error;
    const auto records = Migration::openSource(source.data, folder.path() / "scratch", error);
    ASSERT_TRUE(records) << error;
    std::vector<RecordStore::PhotoRecord> photos;
    ASSERT_TRUE(records->photosAfter(0, 100, photos));
    EXPECT_EQ(photos.size(), source.contents.size());
    // Records from before digests were kept have an empty sha256.
    for (const auto& photo : photos)
        EXPECT_TRUE(photo.photo.sha256.empty());
    EXPECT_EQ(snapshotOf(source.data), before) << "brought up to date in the copy only";
}

} // namespace
