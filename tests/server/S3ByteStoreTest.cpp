/*
 * Runs the shared byte-store tests, and tests of its own, against an S3ByteStore that keeps photo
 * bytes as objects in a per-test gateway bucket and their records in SQLite. S3Place owns the
 * temporary folder, the bucket, the record store and the byte store together, and must be opened
 * before use. S3ByteStoreTest opens it in SetUp, skipping the test when there is no gateway, and
 * creates one account that stored() files each upload under. The tests cover object naming, the
 * sweep of orphaned objects and unfinished uploads, thumbnails held in the bucket, digest-only
 * comparison and the streaming of large uploads in parts.
 */
#include "S3ByteStore.h"

#include "ByteStoreTest.h"
#include "ContentDigest.h"
#include "Eventually.h"
#include "Exchange.h"
#include "RgwTestSupport.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace {

namespace fs = std::filesystem;

// Every object under a prefix of the bucket; the test fails when they cannot be listed.
std::vector<std::string> objectsIn(const RgwBucket& bucket, const std::string& prefix) {
    std::vector<std::string> keys;
    std::string token;
    // Pages are followed through nextToken until it comes back empty; a failed page ends the loop
    // with the keys gathered so far.
    do {
        S3Client::ObjectPage page;
        const S3Answer answer = bucket.store().listObjects(bucket.name(), prefix, token, page);
        if (!answer.ok()) {
            ADD_FAILURE() << answer.error;
            break;
        }
        for (const auto& object : page.objects)
            keys.push_back(object.key);
        token = page.nextToken;
    } while (!token.empty());
    return keys;
}

// The photos in a bucket of the gateway's, with their records in SQLite.
class S3Place final : public BytePlace {
public:
    // The record store is opened first because the byte store is built on it. Any failure here is
    // reported, so a false return has already failed the test. A bucket that is not ready returns
    // false without a second failure, since RgwBucket reported it already.
    bool open() {
        if (!bucket.ready())
            return false;
        std::string error;
        sqlite = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
        if (sqlite) {
            bytes.emplace(bucket.settings(), bucket.name(), *sqlite);
            if (bytes->open(folder.path(), error))
                return true;
        }
        ADD_FAILURE() << error;
        return false;
    }
    ByteStore& store() override { return *bytes; }
    S3ByteStore& objects() { return *bytes; }
    RecordStore& records() override { return *sqlite; }
    std::vector<std::string> photosHeld() override { return objectsIn(bucket, ""); }
    // These are counted from the local incoming folder, not from the bucket's multipart uploads.
    std::vector<std::string> uploadsInProgress() override {
        return filesIn(folder.path() / "incoming");
    }
    const RgwBucket& storeBucket() const { return bucket; }
    // Closes the store, which waits for what its dropped uploads still do with the bucket.
    void closeStore() { bytes.reset(); }

private:
    // Members are destroyed in reverse order: bytes, then sqlite, then bucket, then folder. The
    // byte store therefore stops before its records and bucket go, and the bucket is emptied and
    // removed before the folder.
    TemporaryFolder folder;
    RgwBucket bucket;
    std::unique_ptr<SqliteRecordStore> sqlite;
    std::optional<S3ByteStore> bytes;
};

class S3ByteStoreTest : public testing::Test {
protected:
    void SetUp() override {
        if (!place.open())
            GTEST_SKIP() << "the failure above says why the store cannot be made";
        // Each test starts with exactly one account, and every photo stored() files goes under its
        // id.
        RecordStore::Account account;
        ASSERT_EQ(place.records().createAccount("anna", "anna", "a@example.org", "hash",
                                                std::string(32, 't')),
                  RecordStore::Creation::Created);
        ASSERT_EQ(place.records().findAccount("anna", account), RecordStore::Lookup::Found);
        anna = account.id;
    }

    // Runs one upload to its end and files it through storeReceived, returning the outcome and the
    // photo id. The file name carries path steps and a line break, so the naming test can show
    // none of it reaches an object key. An upload that cannot begin gives an empty Storing.
    RecordStore::Storing stored(const std::string& bytes, const ExchangeSettings& settings = {},
                                GalleryPhoto::Kind kind = GalleryPhoto::Kind::Other) {
        auto upload = place.store().beginUpload();
        EXPECT_TRUE(upload && upload->write(bytes) && upload->finish());
        if (!upload)
            return {};
        RecordStore::NewPhoto photo;
        photo.account = anna;
        photo.fileName = "../../evil\r\nname.jpg";
        photo.kind = kind;
        photo.mimeType = "application/octet-stream";
        photo.size = bytes.size();
        photo.sha256 = ContentDigest::of(bytes);
        return storeReceived(place.records(), place.store(), settings, photo, *upload);
    }

    S3Place place;
    std::int64_t anna = 0;
};

TEST_F(S3ByteStoreTest, NamesEachObjectByRandomBitsNeverByTheClientsName) {
    const auto first = stored("first photo");
    const auto second = stored("second photo");
    ASSERT_EQ(first.outcome, RecordStore::Storing::Outcome::Stored);
    ASSERT_EQ(second.outcome, RecordStore::Storing::Outcome::Stored);
    RecordStore::PhotoObject one;
    RecordStore::PhotoObject other;
    ASSERT_EQ(place.records().findPhotoObject(first.id, one), RecordStore::Lookup::Found);
    ASSERT_EQ(place.records().findPhotoObject(second.id, other), RecordStore::Lookup::Found);
    // photos/ followed by 32 lowercase hex digits, which leaves no room for anything from the
    // client's file name.
    const std::regex key("photos/[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(one.objectKey, key)) << one.objectKey;
    EXPECT_TRUE(std::regex_match(other.objectKey, key)) << other.objectKey;
    EXPECT_NE(one.objectKey, other.objectKey);
    // Both sides are sorted, so listing order plays no part; the two photo objects must be the
    // only objects in the bucket.
    auto objects = objectsIn(place.storeBucket(), "");
    std::sort(objects.begin(), objects.end());
    std::vector<std::string> named{one.objectKey, other.objectKey};
    std::sort(named.begin(), named.end());
    EXPECT_EQ(objects, named);
}

TEST_F(S3ByteStoreTest, SweepsObjectsNoRecordNamesOnceADayOld) {
    const auto kept = stored("a photo with its record");
    ASSERT_EQ(kept.outcome, RecordStore::Storing::Outcome::Stored);
    // What a crash between the object and its record leaves behind.
    const std::string orphan = "photos/00000000000000000000000000000abc";
    ASSERT_TRUE(
        place.storeBucket().store().putObject(place.storeBucket().name(), orphan, "x").ok());
    // A multipart upload begun directly through the client and never completed plays the part of
    // one that a crash abandoned.
    std::string unfinished;
    ASSERT_TRUE(place.storeBucket()
                    .store()
                    .createMultipartUpload(place.storeBucket().name(),
                                           "photos/00000000000000000000000000000def", unfinished)
                    .ok());

    // Thumbnails go with their photos' records.
    RecordStore::PhotoObject found;
    ASSERT_EQ(place.records().findPhotoObject(kept.id, found), RecordStore::Lookup::Found);
    // substr(7) drops "photos/", so a thumbnail's key is "thumbnails/" plus the same 32 hex digits
    // as its photo.
    const std::string keptThumbnail = "thumbnails/" + found.objectKey.substr(7);
    for (const std::string& key : {keptThumbnail, "thumbnails/" + orphan.substr(7)})
        ASSERT_TRUE(
            place.storeBucket().store().putObject(place.storeBucket().name(), key, "t").ok());

    // The first sweep, at the present time, must remove nothing, because everything is seconds
    // old. The second is told it is two days later, past the one-day bound.
    const std::int64_t now = std::time(nullptr);
    S3Sweep::Counts counts;
    ASSERT_TRUE(place.objects().sweep(now, counts).ok());
    EXPECT_EQ(counts.objectsRemoved, 0u) << "under a day old, it may be an upload in progress";
    EXPECT_EQ(counts.uploadsAborted, 0u);
    EXPECT_EQ(objectsIn(place.storeBucket(), "").size(), 4u);

    ASSERT_TRUE(place.objects().sweep(now + 2 * 24 * 60 * 60, counts).ok());
    // The orphan and its thumbnail go and one upload is aborted. The kept photo and its thumbnail
    // remain, listed photos/ first.
    EXPECT_EQ(counts.objectsRemoved, 2u);
    EXPECT_EQ(counts.uploadsAborted, 1u);
    EXPECT_EQ(objectsIn(place.storeBucket(), ""),
              (std::vector<std::string>{found.objectKey, keptThumbnail}));
}

TEST_F(S3ByteStoreTest, KeepsEachThumbnailBesideItsPhotoForEveryInstanceToFetch) {
    ExchangeSettings settings;
    // Writes a fixed prefix followed by the photo's bytes, so the fetched copy can be matched
    // exactly to its photo.
    settings.makeThumbnail = [](const fs::path& photo, const fs::path& thumbnail) {
        std::ifstream in(photo, std::ios::binary);
        std::ofstream out(thumbnail, std::ios::binary);
        out << "the thumbnail of " << in.rdbuf();
        return out.good();
    };
    const auto picture = stored("\xff\xd8\xff a picture", settings, GalleryPhoto::Kind::Jpeg);
    ASSERT_EQ(picture.outcome, RecordStore::Storing::Outcome::Stored);
    // The Mp4 clip gets no thumbnail, as the listing below expects.
    const auto clip = stored("a clip", settings, GalleryPhoto::Kind::Mp4);
    ASSERT_EQ(clip.outcome, RecordStore::Storing::Outcome::Stored);

    RecordStore::PhotoObject found;
    ASSERT_EQ(place.records().findPhotoObject(picture.id, found), RecordStore::Lookup::Found);
    const std::string thumbnail = "thumbnails/" + found.objectKey.substr(7);
    auto objects = objectsIn(place.storeBucket(), "thumbnails/");
    EXPECT_EQ(objects, std::vector<std::string>{thumbnail}) << "none for the clip";

    // Another instance has no copy of its own, and fetches it.
    const fs::path copy = place.store().thumbnailPath(picture.id);
    // With the local copy deleted, fetchThumbnail has to take it from the bucket.
    ASSERT_TRUE(fs::remove(copy));
    ASSERT_TRUE(place.store().fetchThumbnail(picture.id));
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "the thumbnail of \xff\xd8\xff a picture");
    // False both for a photo without a thumbnail and for an id that no photo has.
    EXPECT_FALSE(place.store().fetchThumbnail(clip.id));
    EXPECT_FALSE(place.store().fetchThumbnail(clip.id + 1000));
}

TEST_F(S3ByteStoreTest, ComparesContentByTheRecordsDigestsAlone) {
    const auto photo = stored("some content");
    ASSERT_EQ(photo.outcome, RecordStore::Storing::Outcome::Stored);
    // The upload holds bytes other than the stored photo's, so any match can only come from the
    // digest passed in.
    auto upload = place.store().beginUpload();
    ASSERT_TRUE(upload && upload->write("other content") && upload->finish());
    // Told by the digests: the upload's own bytes are not read for it.
    EXPECT_TRUE(place.store().sameBytes(*upload, photo.id, ContentDigest::of("some content")));
    EXPECT_FALSE(place.store().sameBytes(*upload, photo.id, ContentDigest::of("other content")));
    EXPECT_FALSE(place.store().sameBytes(*upload, photo.id, {})) << "no digest, no match";
}

TEST_F(S3ByteStoreTest, SendsALargeUploadAsItArrivesAndDropsItWhereTheSameIsStored) {
    // Two and a half times partSize: more than two full parts, with a short remainder.
    std::string bytes(static_cast<std::size_t>(S3ByteStore::partSize * 5 / 2), '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<char>((index * 7919) >> 11);
    const RgwBucket& bucket = place.storeBucket();
    // Keys of the bucket's unfinished multipart uploads; a single page is enough here.
    const auto pendingKeys = [&] {
        S3Client::UploadPage page;
        EXPECT_TRUE(bucket.store().listMultipartUploads(bucket.name(), "", "", page).ok());
        std::vector<std::string> keys;
        for (const auto& upload : page.uploads)
            keys.push_back(upload.key);
        return keys;
    };

    auto upload = place.store().beginUpload();
    ASSERT_TRUE(upload);
    // One full part plus 4096 bytes gives the store a whole part it can send before finish() is
    // called.
    const std::size_t cut = S3ByteStore::partSize + 4096;
    ASSERT_TRUE(upload->write(std::string_view(bytes).substr(0, cut)));
    // Its first part is on its way before the rest arrives.
    ASSERT_TRUE(eventually([&] { return pendingKeys() == std::vector{upload->objectKey()}; }));
    ASSERT_TRUE(upload->write(std::string_view(bytes).substr(cut)) && upload->finish());
    RecordStore::NewPhoto photo;
    photo.account = anna;
    photo.fileName = "clip.mp4";
    photo.kind = GalleryPhoto::Kind::Mp4;
    photo.size = bytes.size();
    photo.sha256 = ContentDigest::of(bytes);
    const auto first = storeReceived(place.records(), place.store(), {}, photo, *upload);
    ASSERT_EQ(first.outcome, RecordStore::Storing::Outcome::Stored);
    // The first upload is released before the same bytes are stored again; that second store must
    // be reported as Duplicate with the first one's id.
    upload.reset();
    const auto again = stored(bytes);
    ASSERT_EQ(again.outcome, RecordStore::Storing::Outcome::Duplicate);
    EXPECT_EQ(again.id, first.id);

    const auto reader = place.store().openPhoto(first.id);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->size(), bytes.size());
    std::string back;
    // Reads in 1 MiB pieces at growing offsets until every byte is back; a failed or zero-length
    // read stops the test.
    std::string piece(1 << 20, '\0');
    while (back.size() < bytes.size()) {
        const auto count = reader->read(back.size(), piece);
        ASSERT_TRUE(count && *count > 0) << "read back broke off at " << back.size();
        back.append(piece.data(), *count);
    }
    EXPECT_TRUE(back == bytes) << "the bytes read back differ";

    // After the close, the duplicate must have left neither an object nor an unfinished upload
    // behind.
    place.closeStore();
    EXPECT_EQ(objectsIn(bucket, "photos/").size(), 1u);
    EXPECT_TRUE(pendingKeys().empty()) << "the second upload's parts were aborted";
}

TEST_F(S3ByteStoreTest, SweepsNoUploadThatIsStillBeingWrittenHoweverOld) {
    const RgwBucket& bucket = place.storeBucket();
    const auto pendingKeys = [&] {
        S3Client::UploadPage page;
        EXPECT_TRUE(bucket.store().listMultipartUploads(bucket.name(), "", "", page).ok());
        std::vector<std::string> keys;
        for (const auto& upload : page.uploads)
            keys.push_back(upload.key);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    // A large file over a slow line, still streaming when the sweep comes a day or more after
    // its multipart upload began, beside one that a crash left behind.
    auto upload = place.store().beginUpload();
    ASSERT_TRUE(upload);
    // Exactly one part's worth is written, so its multipart upload exists while the upload itself
    // stays open.
    const std::string first(static_cast<std::size_t>(S3ByteStore::partSize), 's');
    ASSERT_TRUE(upload->write(first));
    ASSERT_TRUE(eventually([&] { return pendingKeys() == std::vector{upload->objectKey()}; }));
    const std::string abandoned = "photos/00000000000000000000000000000def";
    std::string abandonedId;
    // A second upload under another key, never written to, which the sweep is expected to abort.
    ASSERT_TRUE(bucket.store().createMultipartUpload(bucket.name(), abandoned, abandonedId).ok());

    S3Sweep::Counts counts;
    // Two days on, only the abandoned upload is aborted; the open upload's multipart upload is
    // kept despite its age.
    ASSERT_TRUE(place.objects().sweep(std::time(nullptr) + 2 * 24 * 60 * 60, counts).ok());
    EXPECT_EQ(counts.uploadsAborted, 1u);
    EXPECT_EQ(pendingKeys(), std::vector{upload->objectKey()});

    // It goes on to the end, and becomes the photo.
    ASSERT_TRUE(upload->write("and the rest") && upload->finish());
    RecordStore::NewPhoto photo;
    photo.account = anna;
    photo.fileName = "long.mp4";
    photo.kind = GalleryPhoto::Kind::Mp4;
    // 12 is the length of "and the rest".
    photo.size = first.size() + 12;
    photo.sha256 = ContentDigest::of(first + "and the rest");
    const auto kept = storeReceived(place.records(), place.store(), {}, photo, *upload);
    ASSERT_EQ(kept.outcome, RecordStore::Storing::Outcome::Stored);
    const auto reader = place.store().openPhoto(kept.id);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size(), photo.size);
}

TEST(S3ByteStoreOpenTest, SaysSoWhenTheBucketCannotBeReached) {
    const auto settings = rgwSettings();
    ASSERT_TRUE(settings);
    TemporaryFolder folder;
    std::string error;
    const auto records = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
    ASSERT_TRUE(records) << error;
    // A bucket that does not exist must make open() fail with an error that names it.
    S3ByteStore missing(*settings, "no-such-bucket-here", *records);
    EXPECT_FALSE(missing.open(folder.path(), error));
    EXPECT_NE(error.find("no-such-bucket-here"), std::string::npos) << error;

    // A secret with one extra character makes the gateway refuse requests for a real bucket; the
    // error must again name the bucket.
    S3Settings wrongKey = *settings;
    wrongKey.secretKey += "x";
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    S3ByteStore refused(wrongKey, bucket.name(), *records);
    error.clear();
    EXPECT_FALSE(refused.open(folder.path(), error));
    EXPECT_NE(error.find(bucket.name()), std::string::npos) << error;
}

} // namespace

// Registers S3 with the shared byte-store tests. A place that cannot be opened yields null, its
// failure already reported.
std::vector<ByteStoreKind> byteStoreKinds() {
    return {{"S3", []() -> std::unique_ptr<BytePlace> {
                 auto place = std::make_unique<S3Place>();
                 return place->open() ? std::move(place) : nullptr;
             }}};
}
