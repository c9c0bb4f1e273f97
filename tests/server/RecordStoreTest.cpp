/*
 * Provides helpers and a parameterized suite for RecordStore behaviour, run on every kind
 * recordStoreKinds returns. Contents stands in for stored bytes: stored maps a photo id to its
 * content, incoming is the upload in progress, and sameBytes answers the store's comparisons and
 * logs each one. store() wires a Contents into storePhoto so that each kept upload is recorded and
 * counted in kept. The tests cover duplicates found by size then content or digest, names and
 * their skeletons, password attempts, gallery listings, undoing a record whose bytes were not
 * kept, and object keys.
 */
#include "RecordStoreTest.h"

#include "AccountName.h"

#include <chrono>
#include <future>

// The callback captures this, so the Contents must outlive the storePhoto call. Each call appends
// the candidate id to asked, and answers true only when that id's recorded bytes equal incoming.
// An id with nothing recorded compares false.
std::function<bool(std::int64_t)> Contents::sameBytes() {
    return [this](std::int64_t id) {
        asked.push_back(id);
        const auto found = stored.find(id);
        return found != stored.end() && found->second == incoming;
    };
}

// The file name follows the size: size 100 gives "IMG_100.jpg". Every photo gets the same kind,
// type and upload time unless a test changes them afterwards.
RecordStore::NewPhoto photoOf(std::int64_t account, std::uint64_t size, bool isPublic,
                              std::string sha256) {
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

void PrintTo(const RecordStoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

// Makes a new place per test, so the PostgreSQL kind gives each test a fresh database.
void RecordStoreTest::SetUp() {
    place = GetParam().make();
}

std::unique_ptr<RecordStore> RecordStoreTest::open() {
    std::string error;
    // A null place yields a null store and a failure carrying the error.
    auto store = place ? place->open(error) : nullptr;
    EXPECT_TRUE(store) << error;
    return store;
}

std::int64_t RecordStoreTest::accountOf(RecordStore& store, const std::string& name) {
    EXPECT_EQ(store.createAccount(name, skeletonOf(name), name + "@example.org", "hash",
                                  "terminal-" + name),
              RecordStore::Creation::Created);
    RecordStore::Account account;
    EXPECT_EQ(store.findAccount(name, account), RecordStore::Lookup::Found);
    return account.id;
}

// The keep callback records incoming under the new id, so later uploads can be compared with it.
// It always agrees to keep and counts each keep in kept.
RecordStore::Storing RecordStoreTest::store(RecordStore& records,
                                            const RecordStore::NewPhoto& photo,
                                            Contents& contents) {
    return records.storePhoto(photo, contents.sameBytes(), [&](std::int64_t id) {
        contents.stored[id] = contents.incoming;
        ++kept;
        return true;
    });
}

namespace {

std::string nameOfKind(const testing::TestParamInfo<RecordStoreKind>& kind) {
    return kind.param.name;
}

using Outcome = RecordStore::Storing::Outcome;
using Ids = std::vector<std::int64_t>;

// Traces which candidates the store compares. The first three uploads have no candidate: each is
// the first of its size in its account. The fourth, anna's second 100-byte photo, is compared with
// the first only. The fifth is compared with both and matches the second, so it is a Duplicate and
// makes only that photo private.
TEST_P(RecordStoreTest, ComparesContentOnlyWithPhotosOfTheSameSize) {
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
    // The four keeps are anna's 100-byte and 200-byte photos, Bert's, and the second 100-byte one;
    // the duplicate added none.
    EXPECT_EQ(kept, 4) << "a duplicate keeps no bytes";
    EXPECT_EQ(records->photosOf("anna", true).value().size(), 3u);
    const auto secondNow = records->photo(second.id);
    const auto firstNow = records->photo(first.id);
    ASSERT_TRUE(secondNow && firstNow);
    EXPECT_FALSE(secondNow->isPublic);
    EXPECT_TRUE(firstNow->isPublic);
}

// Anna holds one photo of 100 bytes; the next upload of that size is compared with it.
class ComparingTest : public RecordStoreTest {
protected:
    // The base SetUp runs first because it makes the place that open() needs.
    void SetUp() override {
        RecordStoreTest::SetUp();
        records = open();
        ASSERT_TRUE(records);
        anna = accountOf(*records, "anna");
        contents.incoming = "first";
        first = store(*records, photoOf(anna, 100), contents);
        ASSERT_EQ(first.outcome, Outcome::Stored);
    }

    std::unique_ptr<RecordStore> records;
    std::int64_t anna = 0;
    Contents contents;
    RecordStore::Storing first;
};

// The comparison callback runs a look-up on another thread and waits up to 10 s for it. If the
// store held back other requests while comparing, answered would be false. The callback then
// answers no match, so the upload is stored.
TEST_P(ComparingTest, DoesNotHoldUpOtherRequests) {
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

// The private "again" upload is first compared with the setup's photo. During that comparison,
// another thread stores a public "again" upload, which is compared with the same photo, finds no
// match and is kept as second. The first upload is then asked about second, matches it, and ends
// as a Duplicate that makes second private. Its keep callback is never reached.
TEST_P(ComparingTest, FindsAPhotoStoredMeanwhile) {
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
            // Matches only the bytes that the concurrent upload recorded.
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
    // The store compared a candidate that was added while its own upload was in progress.
    EXPECT_EQ(asked, (Ids{first.id, second.id}));
    const auto kept = records->photo(second.id);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->isPublic) << "the later privacy";
    // Only the setup's photo and second exist; the first upload made no record of its own.
    EXPECT_EQ(records->photosOf("anna", true).value().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(, ComparingTest, testing::ValuesIn(recordStoreKinds()), nameOfKind);

// Photos stored without a digest can still be matched by their bytes, and then take the digest of
// the upload that matched them. Digest look-ups stay within one account, and samePhotoAgain finds
// a photo by digest alone and updates its privacy.
TEST_P(RecordStoreTest, KeepsEachPhotosSha256AndFindsItWithinItsAccount) {
    const auto records = open();
    ASSERT_TRUE(records);
    const std::int64_t anna = accountOf(*records, "anna");
    const std::int64_t bert = accountOf(*records, "bert");
    const std::string oldDigest(32, 'o');
    const std::string newDigest(32, 'n');
    std::int64_t found = 0;
    // A photo stored without its digest (as before the digests were kept) has none.
    Contents contents;
    contents.incoming = "old";
    const auto old = store(*records, photoOf(anna, 100), contents);
    ASSERT_EQ(old.outcome, Outcome::Stored);
    EXPECT_EQ(records->findPhotoByContent(anna, oldDigest, found), RecordStore::Lookup::Missing);

    contents.incoming = "new";
    const auto added = store(*records, photoOf(anna, 200, true, newDigest), contents);
    ASSERT_EQ(added.outcome, Outcome::Stored);
    ASSERT_EQ(records->findPhotoByContent(anna, newDigest, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, added.id);
    EXPECT_EQ(records->findPhotoByContent(bert, newDigest, found), RecordStore::Lookup::Missing)
        << "another account's photo";

    // The old photo's content again: the duplicate rule finds it, and it takes the digest.
    contents.incoming = "old";
    // old has no digest, so it is found by comparing bytes; the upload's digest is then written
    // onto old's record.
    const auto again = store(*records, photoOf(anna, 100, false, oldDigest), contents);
    ASSERT_EQ(again.outcome, Outcome::Duplicate);
    EXPECT_EQ(again.id, old.id);
    ASSERT_EQ(records->findPhotoByContent(anna, oldDigest, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, old.id);

    // The same digest within another account is another photo.
    contents.incoming = "new";
    const auto bertsCopy = store(*records, photoOf(bert, 200, true, newDigest), contents);
    ASSERT_EQ(bertsCopy.outcome, Outcome::Stored);
    EXPECT_NE(bertsCopy.id, added.id);

    // Found again by its digest alone, it takes the new privacy.
    EXPECT_FALSE(records->photo(old.id)->isPublic);
    // Found by digest within anna's account, it takes the public flag passed here.
    ASSERT_EQ(records->samePhotoAgain(anna, oldDigest, true, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found, old.id);
    EXPECT_TRUE(records->photo(old.id)->isPublic);
    // The same digest under Bert finds nothing and leaves anna's photo unchanged.
    EXPECT_EQ(records->samePhotoAgain(bert, oldDigest, false, found), RecordStore::Lookup::Missing);
    EXPECT_TRUE(records->photo(old.id)->isPublic);

    // Photos stored with no digest (the digest failed) are found by nothing.
    contents.incoming = "third";
    ASSERT_EQ(store(*records, photoOf(anna, 300), contents).outcome, Outcome::Stored);
    contents.incoming = "fourth";
    ASSERT_EQ(store(*records, photoOf(anna, 400), contents).outcome, Outcome::Stored);
    EXPECT_EQ(records->findPhotoByContent(anna, "", found), RecordStore::Lookup::Missing);
}

// skeletonOf("ANNA") finds anna's skeleton, and the empty skeleton finds nothing. A different name
// with the same skeleton as an existing account is refused as LookAlike. An existing name is
// NameTaken even with another skeleton, so the name check does not rest on the skeleton.
TEST_P(RecordStoreTest, TellsNamesTakenAndLookAlikesApart) {
    const auto records = open();
    ASSERT_TRUE(records);
    accountOf(*records, "anna");
    EXPECT_EQ(records->findSkeleton(skeletonOf("ANNA")), RecordStore::Lookup::Found);
    EXPECT_EQ(records->findSkeleton(""), RecordStore::Lookup::Missing);
    EXPECT_EQ(
        records->createAccount("\xd0\xb0nna", skeletonOf("\xd0\xb0nna"), "e@example.org", "h", "t"),
        RecordStore::Creation::LookAlike);
    EXPECT_EQ(records->createAccount("anna", "other", "e@example.org", "h", "t"),
              RecordStore::Creation::NameTaken);
    // A name that is not UTF-8 has no skeleton, and is kept as it came, byte for byte.
    const std::string odd("a\xff\"\n\0b", 6);
    ASSERT_EQ(records->createAccount(odd, "", "\xfe@example.org", "hash", "t2"),
              RecordStore::Creation::Created);
    RecordStore::Account account;
    ASSERT_EQ(records->findAccount(odd, account), RecordStore::Lookup::Found);
    EXPECT_EQ(account.name, odd);
    // Terminals are matched exactly per account: "t2" was given at creation, "t" was not.
    EXPECT_EQ(records->findTerminal(account.id, "t2"), RecordStore::Lookup::Found);
    EXPECT_EQ(records->findTerminal(account.id, "t"), RecordStore::Lookup::Missing);
    ASSERT_TRUE(records->addTerminal(account.id, "t3"));
    EXPECT_EQ(records->findTerminal(account.id, "t3"), RecordStore::Lookup::Found);
    // "a" is the odd name's first byte; the look-up matches whole names, not prefixes.
    EXPECT_EQ(records->findAccount("a", account), RecordStore::Lookup::Missing);
}

// saveAttempts overwrites the subject's left and since. Its last argument drops other subjects'
// rows that are older than it: at 1501, "subject" (since 1500) is forgotten.
TEST_P(RecordStoreTest, KeepsPasswordAttemptsAndForgetsOldOnes) {
    const auto records = open();
    ASSERT_TRUE(records);
    ASSERT_TRUE(records->saveAttempts("subject", {3, 1000}, 0));
    RecordStore::Attempts found;
    ASSERT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.left, 3u);
    EXPECT_EQ(found.since, 1000);
    ASSERT_TRUE(records->saveAttempts("subject", {2, 1500}, 0));
    ASSERT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.left, 2u);
    EXPECT_EQ(found.since, 1500);
    ASSERT_TRUE(records->saveAttempts("other", {1, 2000}, 1501));
    EXPECT_EQ(records->findAttempts("subject", found), RecordStore::Lookup::Missing);
    ASSERT_TRUE(records->forgetAttempts("other"));
    EXPECT_EQ(records->findAttempts("other", found), RecordStore::Lookup::Missing);
}

// At 1000 and 1059 the three attempts are spent. At 1060 one interval has passed since 1000, so
// one comes back and is taken. At 1119 only 59 s have passed since then, so there is none. A clock
// set back to 500 is taken as the new start, and 560 earns one more. At 10000 all three are back.
// At 20000 "s" is forgotten, and "other" has 2 left.
TEST_P(RecordStoreTest, TakesAttemptsAndGivesOneBackForEachWholeInterval) {
    const auto records = open();
    ASSERT_TRUE(records);
    using Taking = RecordStore::Taking;
    // Three attempts, one back every 60 seconds.
    const auto take = [&](std::int64_t now) { return records->takeAttempt("s", 3, 60, now); };
    EXPECT_EQ(take(1000), Taking::Taken);
    EXPECT_EQ(take(1000), Taking::Taken);
    EXPECT_EQ(take(1059), Taking::Taken);
    EXPECT_EQ(take(1059), Taking::None);
    // One back at 1060, none more until 1120.
    EXPECT_EQ(take(1060), Taking::Taken);
    EXPECT_EQ(take(1119), Taking::None);
    // Given back after the service's own trouble, never past the allowance.
    ASSERT_TRUE(records->giveAttemptBack("s", 3));
    // A clock set back counts from then on.
    EXPECT_EQ(take(500), Taking::Taken);
    EXPECT_EQ(take(500), Taking::None);
    EXPECT_EQ(take(560), Taking::Taken);
    EXPECT_EQ(take(560), Taking::None);
    // Long enough without a guess: the whole allowance again, and old subjects forgotten.
    EXPECT_EQ(take(10000), Taking::Taken);
    EXPECT_EQ(take(10000), Taking::Taken);
    EXPECT_EQ(take(10000), Taking::Taken);
    EXPECT_EQ(take(10000), Taking::None);
    EXPECT_EQ(records->takeAttempt("other", 3, 60, 20000), Taking::Taken);
    RecordStore::Attempts found;
    EXPECT_EQ(records->findAttempts("s", found), RecordStore::Lookup::Missing);
    ASSERT_EQ(records->findAttempts("other", found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.left, 2u);
    // Three give-backs after one take still leave 3, the allowance, not 5.
    for (int give = 0; give < 3; ++give)
        ASSERT_TRUE(records->giveAttemptBack("other", 3));
    ASSERT_EQ(records->findAttempts("other", found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.left, 3u);
}

// Anna has an older public photo whose name holds awkward bytes and a newer private video; Bert
// has only a private photo, and Carl none. So only anna has public photos, and her gallery lists
// newest first by upload time. Unknown accounts give an empty list, and unknown ids give no photo.
TEST_P(RecordStoreTest, ShowsTheGalleryNewestFirstAndPrivatePhotosOnlyWhenAsked) {
    const auto records = open();
    ASSERT_TRUE(records);
    const std::int64_t bert = accountOf(*records, "bert");
    const std::int64_t anna = accountOf(*records, "anna");
    accountOf(*records, "carl");
    Contents contents;
    RecordStore::NewPhoto older = photoOf(anna, 10);
    // The explicit length 9 keeps the embedded zero byte and the ".jpg" after it.
    older.fileName = std::string("a\"\xff\n\0.jpg", 9);
    older.uploadedAt = 1000;
    RecordStore::NewPhoto newer = photoOf(anna, 20, false);
    newer.kind = GalleryPhoto::Kind::Mp4;
    newer.mimeType = "video/mp4";
    newer.uploadedAt = 2000;
    contents.incoming = "older";
    const auto olderId = store(*records, older, contents).id;
    contents.incoming = "newer";
    const auto newerId = store(*records, newer, contents).id;
    contents.incoming = "bert's";
    store(*records, photoOf(bert, 10, false), contents);

    EXPECT_EQ(records->accountsWithPublicPhotos().value(), std::vector<std::string>{"anna"});
    const auto all = records->photosOf("anna", true).value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, newerId);
    EXPECT_EQ(all[1].id, olderId);
    EXPECT_EQ(all[0].kind, GalleryPhoto::Kind::Mp4);
    EXPECT_EQ(all[0].mimeType, "video/mp4");
    EXPECT_FALSE(all[0].isPublic);
    EXPECT_EQ(all[1].fileName, older.fileName);
    EXPECT_EQ(all[1].account, "anna");
    EXPECT_EQ(all[1].size, 10u);
    EXPECT_EQ(all[1].uploadedAt, 1000);
    const auto publicOnes = records->photosOf("anna", false).value();
    ASSERT_EQ(publicOnes.size(), 1u);
    EXPECT_EQ(publicOnes[0].id, olderId);
    // An account that does not exist gives an empty list, not a failure.
    EXPECT_TRUE(records->photosOf("nobody", true).value().empty());
    EXPECT_FALSE(records->photo(newerId + 1000));
}

// Both callbacks answer false, so the keep step fails. The record is undone and neither the digest
// nor the gallery shows it. The same content is then stored afresh.
TEST_P(RecordStoreTest, UndoesTheRecordWhenTheBytesCannotBeKept) {
    const auto records = open();
    ASSERT_TRUE(records);
    const std::int64_t anna = accountOf(*records, "anna");
    const std::string digest(32, 'd');
    const auto refused = records->storePhoto(
        photoOf(anna, 100, true, digest), [](std::int64_t) { return false; },
        [](std::int64_t) { return false; });
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    std::int64_t found = 0;
    EXPECT_EQ(records->findPhotoByContent(anna, digest, found), RecordStore::Lookup::Missing);
    EXPECT_TRUE(records->photosOf("anna", true).value().empty());
    // The same content later is stored afresh, under an id not given before.
    Contents contents;
    contents.incoming = "photo";
    const auto stored = store(*records, photoOf(anna, 100, true, digest), contents);
    EXPECT_EQ(stored.outcome, Outcome::Stored);
}

TEST_P(RecordStoreTest, NamesTheObjectAPhotoIsKeptAs) {
    const auto records = open();
    ASSERT_TRUE(records);
    const std::int64_t anna = accountOf(*records, "anna");
    const std::string digest(32, 'k');
    auto photo = photoOf(anna, 100, true, digest);
    photo.objectKey = "photos/0123456789abcdef0123456789abcdef";
    Contents contents;
    contents.incoming = "kept as an object";
    const auto kept = store(*records, photo, contents);
    ASSERT_EQ(kept.outcome, Outcome::Stored);
    contents.stored[kept.id] = contents.incoming;
    contents.incoming = "kept in the folder";
    // This photo names no object, so its record reads back an empty key.
    const auto inFolder = store(*records, photoOf(anna, 200, true, std::string(32, 'f')), contents);
    ASSERT_EQ(inFolder.outcome, Outcome::Stored);

    RecordStore::PhotoObject found;
    ASSERT_EQ(records->findPhotoObject(kept.id, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.objectKey, photo.objectKey);
    EXPECT_EQ(found.sha256, digest);
    ASSERT_EQ(records->findPhotoObject(inFolder.id, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.objectKey, "");
    EXPECT_EQ(records->findPhotoObject(inFolder.id + 1000, found), RecordStore::Lookup::Missing);

    EXPECT_EQ(records->findObjectKey(photo.objectKey), RecordStore::Lookup::Found);
    // Differs only in its last character, so the key look-up matches exactly.
    EXPECT_EQ(records->findObjectKey("photos/0123456789abcdef0123456789abcdee"),
              RecordStore::Lookup::Missing);
    EXPECT_EQ(records->findObjectKey(""), RecordStore::Lookup::Missing)
        << "a photo in the folder names no object";

    // The same content again, sent as another object: the record keeps naming the first, and
    // nothing names the second, which its sender removes.
    auto again = photo;
    again.objectKey = "photos/ffffffffffffffffffffffffffffffff";
    contents.incoming = "kept as an object";
    // The same bytes sent under another key are a Duplicate. The record keeps the first key, so no
    // record names the second.
    const auto duplicate = store(*records, again, contents);
    ASSERT_EQ(duplicate.outcome, Outcome::Duplicate);
    EXPECT_EQ(duplicate.id, kept.id);
    EXPECT_EQ(records->findObjectKey(again.objectKey), RecordStore::Lookup::Missing);
    ASSERT_EQ(records->findPhotoObject(kept.id, found), RecordStore::Lookup::Found);
    EXPECT_EQ(found.objectKey, photo.objectKey);
}

INSTANTIATE_TEST_SUITE_P(, RecordStoreTest, testing::ValuesIn(recordStoreKinds()), nameOfKind);

} // namespace
