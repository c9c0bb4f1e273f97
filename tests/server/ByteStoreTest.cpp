/*
 * Runs the behaviour every byte store implementation shares, once per kind that byteStoreKinds
 * returns, each test on a fresh place made in SetUp. The helpers build on one another: uploaded
 * writes and finishes an upload, accountOf finds or creates an account, and stored joins them
 * through storeReceived as the service does for a received photo. The tests check byte comparison,
 * ranged reads, one copy per account of equal content, cleanup of dropped uploads, and the space
 * that uploads reserve.
 */
#include "ByteStoreTest.h"

#include "ContentDigest.h"
#include "Exchange.h"

#include <algorithm>
#include <filesystem>

// googletest prints a parameter through this, so a failure names the kind instead of dumping its
// bytes.
void PrintTo(const ByteStoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

void ByteStoreTest::SetUp() {
    place = GetParam().make();
    // make returns null after recording its own failure, so the test is skipped instead of using a
    // missing place.
    if (!place)
        GTEST_SKIP() << "the failure above says why the store cannot be made";
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The error_code overload makes an unreadable or missing folder give an empty list instead of
    // throwing; sorting makes the result independent of directory order.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<ByteStore::Upload> ByteStoreTest::uploaded(const std::string& bytes) {
    auto upload = place->store().beginUpload();
    // Each step runs only if the one before succeeded. A failure is recorded with EXPECT, since an
    // ASSERT cannot be used in a function that returns a value, and the upload is returned for the
    // caller to check.
    EXPECT_TRUE(upload && upload->write(bytes) && upload->finish());
    return upload;
}

std::int64_t ByteStoreTest::accountOf(const std::string& name) {
    RecordStore& records = place->records();
    RecordStore::Account account;
    if (records.findAccount(name, account) != RecordStore::Lookup::Found) {
        EXPECT_EQ(
            records.createAccount(name, name, name + "@example.org", "hash", std::string(32, 't')),
            RecordStore::Creation::Created);
        EXPECT_EQ(records.findAccount(name, account), RecordStore::Lookup::Found);
    }
    return account.id;
}

RecordStore::Storing ByteStoreTest::stored(const std::string& bytes, std::int64_t account,
                                           bool isPublic) {
    // Zero asks for a new account named from a running counter, account1, account2 and so on, so
    // calls without an account never share one.
    if (account == 0)
        account = accountOf("account" + std::to_string(++accounts));
    const auto upload = uploaded(bytes);
    if (!upload)
        return {};
    RecordStore::NewPhoto photo;
    photo.account = account;
    photo.fileName = "IMG_1.jpg";
    photo.isPublic = isPublic;
    photo.kind = GalleryPhoto::Kind::Other;
    photo.mimeType = "application/octet-stream";
    photo.size = bytes.size();
    photo.uploadedAt = 1'700'000'000;
    // The digest lets the store recognise content it already holds for the account, as the
    // duplicate test below expects.
    photo.sha256 = ContentDigest::of(bytes);
    return storeReceived(place->records(), place->store(), ExchangeSettings{}, photo, *upload);
}

namespace {

using Outcome = RecordStore::Storing::Outcome;

// Bytes that differ from one offset to the next, so that a piece read from the wrong place
// shows.
std::string patterned(std::size_t size) {
    std::string bytes;
    bytes.reserve(size + 16);
    // Each step appends a multiple of 7919 in decimal and a comma, giving 0,7919,15838,…; the 16
    // spare bytes cover the last number's overshoot before resize cuts back to size.
    for (std::uint64_t index = 0; bytes.size() < size; ++index)
        bytes += std::to_string(index * 7919) + ",";
    bytes.resize(size);
    return bytes;
}

std::string readBack(PieceReader& reader, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    // A read may fill only part of the span, so the rest of the range is asked for again. A failed
    // or empty read ends early, and the shorter string then fails the caller's comparison.
    while (filled < length) {
        const auto count = reader.read(offset + filled, {bytes.data() + filled, length - filled});
        if (!count || *count == 0)
            break;
        filled += *count;
    }
    bytes.resize(filled);
    return bytes;
}

TEST_P(ByteStoreTest, ComparesAnUploadWithAStoredPhoto) {
    // Over a megabyte, so that the folder's bytes are compared in several pieces.
    const std::string large = patterned((3 << 19) + 17);
    const auto changedAt = [](std::string bytes, std::size_t at) {
        // The lambda works on its own copy and flips the lowest bit of one byte, so only that byte
        // differs.
        bytes[at] ^= 1;
        return bytes;
    };
    const struct {
        const char* what;
        std::string stored;
        std::string uploaded;
        bool same;
    } cases[] = {
        {"the same large content", large, large, true},
        {"one byte", "x", "x", true},
        {"the first byte differs", large, changedAt(large, 0), false},
        {"a byte past the first piece differs", large, changedAt(large, 64 * 1024 + 5), false},
        {"the last byte differs", large, changedAt(large, large.size() - 1), false},
        {"the upload is longer", "abc", "abcd", false},
        {"the upload is shorter", "abcd", "abc", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Each case stores into a new account, so equal content from an earlier case is never
        // reported as a duplicate.
        const auto photo = stored(test.stored);
        ASSERT_EQ(photo.outcome, Outcome::Stored);
        const auto upload = uploaded(test.uploaded);
        ASSERT_TRUE(upload);
        EXPECT_EQ(place->store().sameBytes(*upload, photo.id, ContentDigest::of(test.uploaded)),
                  test.same);
    }
}

TEST_P(ByteStoreTest, ReadsAStoredPhotoBackWholeAndFromAnyOffset) {
    // One photo sent at once, and one larger than a part of a multipart upload.
    for (const std::size_t size : {std::size_t{5000}, std::size_t{(9 << 20) + 3}}) {
        SCOPED_TRACE(size);
        const std::string bytes = patterned(size);
        const auto photo = stored(bytes);
        ASSERT_EQ(photo.outcome, Outcome::Stored);
        const auto reader = place->store().openPhoto(photo.id);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->size(), bytes.size());
        EXPECT_TRUE(readBack(*reader, 0, size) == bytes) << "the whole photo";
        // A gallery's ranged request: from the middle, then from near the start again.
        EXPECT_TRUE(readBack(*reader, size / 2, 1000) == bytes.substr(size / 2, 1000));
        EXPECT_TRUE(readBack(*reader, 7, 100) == bytes.substr(7, 100));
        EXPECT_TRUE(readBack(*reader, size - 10, 10) == bytes.substr(size - 10));
    }
    EXPECT_FALSE(place->store().openPhoto(999'999)) << "no such photo";
}

TEST_P(ByteStoreTest, KeepsTheSameContentOnceAndNoUploadBehind) {
    const std::int64_t account = accountOf("anna");
    const std::string bytes = patterned(20'000);
    const auto first = stored(bytes, account, false);
    ASSERT_EQ(first.outcome, Outcome::Stored);
    // The same bytes for the same account are not kept again: the first photo's id comes back, and
    // its privacy takes the later value.
    const auto again = stored(bytes, account, true);
    ASSERT_EQ(again.outcome, Outcome::Duplicate);
    EXPECT_EQ(again.id, first.id);
    ASSERT_TRUE(place->records().photo(first.id));
    EXPECT_TRUE(place->records().photo(first.id)->isPublic) << "the later privacy counts";
    // Another account's photo of the same content is its own.
    const auto other = stored(bytes);
    ASSERT_EQ(other.outcome, Outcome::Stored);
    EXPECT_NE(other.id, first.id);

    // Two contents are held: the first account's once, despite two stores, and the other
    // account's.
    EXPECT_EQ(place->photosHeld().size(), 2u);
    EXPECT_TRUE(place->uploadsInProgress().empty());
    {
        // An upload dropped before it was kept leaves nothing behind either.
        const auto dropped = uploaded(patterned(3000));
        ASSERT_TRUE(dropped);
        EXPECT_EQ(place->uploadsInProgress().size(), 1u);
    }
    EXPECT_TRUE(place->uploadsInProgress().empty());
    EXPECT_EQ(place->photosHeld().size(), 2u);
}

TEST_P(ByteStoreTest, CountsWhatUploadsSetAsideAgainstTheFreeSpace) {
    ByteStore& store = place->store();
    const auto free = store.freeSpace();
    ASSERT_TRUE(free);
    // Eighths of the disk's free space: far more than anything else may write meanwhile.
    const std::uint64_t eighth = *free / 8;
    const std::uint64_t keep = 4 * eighth;
    auto first = store.beginUpload();
    auto second = store.beginUpload();
    auto third = store.beginUpload();
    ASSERT_TRUE(first && second && third);
    ASSERT_TRUE(first->reserve(eighth, keep));
    ASSERT_TRUE(second->reserve(2 * eighth, keep));
    EXPECT_LT(*store.freeSpace(), *free - 2 * eighth);
    EXPECT_FALSE(third->reserve(2 * eighth, keep))
        << "the others' bytes, not yet written, are no longer free";

    // Bytes written draw on what was set aside; a dropped upload gives the rest back.
    ASSERT_TRUE(first->write(std::string(4096, 'x')));
    second.reset();
    EXPECT_TRUE(third->reserve(2 * eighth, keep));
    first.reset();
    third.reset();
    // With every upload dropped, free space returns to within an eighth of the start, which leaves
    // room for other writers.
    EXPECT_GT(*store.freeSpace(), *free - eighth);
}

std::string nameOfKind(const testing::TestParamInfo<ByteStoreKind>& info) {
    return info.param.name;
}

// The empty prefix leaves the test names as suite, test and the kind's name from nameOfKind.
INSTANTIATE_TEST_SUITE_P(, ByteStoreTest, testing::ValuesIn(byteStoreKinds()), nameOfKind);

} // namespace
