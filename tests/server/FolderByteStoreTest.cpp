/*
 * Runs the shared byte-store tests against a FolderByteStore that keeps photos as files in a
 * temporary folder, with their records in SQLite in the same folder, and adds one test of its own.
 * FolderPlace opens both stores once and reports what lies in the photos and incoming subfolders.
 * byteStoreKinds gives the shared tests a factory that yields no place when opening fails. The
 * fixture's own test checks that only a regular file counts as holding a photo's bytes.
 */
#include "FolderByteStore.h"

#include "ByteStoreTest.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The photos as files in a data folder, with their records in SQLite.
class FolderPlace final : public BytePlace {
public:
    // Must be called before the place is used. A failure is reported to gtest with the error text
    // and leaves the place unusable.
    bool open() {
        std::string error;
        sqlite = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
        if (!sqlite || !bytes.open(folder.path(), error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }
    ByteStore& store() override { return bytes; }
    RecordStore& records() override { return *sqlite; }
    std::vector<std::string> photosHeld() override { return filesIn(folder.path() / "photos"); }
    std::vector<std::string> uploadsInProgress() override {
        return filesIn(folder.path() / "incoming");
    }

private:
    // Declared before the stores, so it is destroyed after them: the stores go before the folder
    // they use.
    TemporaryFolder folder;
    std::unique_ptr<SqliteRecordStore> sqlite;
    FolderByteStore bytes;
};

class FolderByteStoreTest : public testing::Test {
protected:
    FolderByteStoreTest() {
        std::string error;
        if (!store.open(folder.path(), error))
            ADD_FAILURE() << error;
    }

    TemporaryFolder folder;
    FolderByteStore store;
};

TEST_F(FolderByteStoreTest, FindsNoSameBytesInWhatIsNotARegularFile) {
    const auto finished = [this](const std::string& bytes) {
        auto upload = store.beginUpload();
        EXPECT_TRUE(upload && upload->write(bytes) && upload->finish());
        return upload;
    };
    const auto photo = finished("abc");
    ASSERT_TRUE(photo && store.keep(*photo, 1));
    // A second upload of the same bytes, never kept, is what each photo id below is compared
    // against.
    const auto upload = finished("abc");
    ASSERT_TRUE(upload);
    EXPECT_TRUE(store.sameBytes(*upload, 1, {})) << "the photo itself";

    const fs::path photos = folder.path() / "photos";
    // Beside the real 1.photo are a FIFO, a folder and a link to 1.photo, each under an id the
    // store may look up. Id 41 has no file at all, and even the link, though its target holds the
    // same bytes, must not match.
    ASSERT_EQ(::mkfifo((photos / "42.photo").c_str(), 0600), 0);
    fs::create_directory(photos / "43.photo");
    fs::create_symlink(photos / "1.photo", photos / "44.photo");
    const struct {
        std::int64_t id;
        const char* what;
    } cases[] = {{41, "no such photo"},
                 {42, "a FIFO, which must not be waited on"},
                 {43, "a folder"},
                 {44, "a link"}};
    for (const auto& test : cases)
        EXPECT_FALSE(store.sameBytes(*upload, test.id, {})) << test.what;
}

} // namespace

std::vector<ByteStoreKind> byteStoreKinds() {
    return {{"Folder", []() -> std::unique_ptr<BytePlace> {
                 auto place = std::make_unique<FolderPlace>();
                 return place->open() ? std::move(place) : nullptr;
             }}};
}
