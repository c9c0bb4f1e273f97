#include "FolderByteStore.h"

#include "TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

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

TEST_F(FolderByteStoreTest, ComparesAnUploadWithAStoredPhotoByteByByte) {
    // Over a megabyte, so that the bytes are compared in several pieces.
    std::string large;
    for (int index = 0; large.size() < (3 << 19) + 17; ++index)
        large += std::to_string(index * 7919) + ",";
    const auto changedAt = [](std::string bytes, std::size_t at) {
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
    std::int64_t id = 1;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const auto photo = store.beginUpload();
        ASSERT_TRUE(photo);
        ASSERT_TRUE(photo->write(test.stored));
        ASSERT_TRUE(photo->finish());
        ASSERT_TRUE(store.keep(*photo, id));
        const auto upload = store.beginUpload();
        ASSERT_TRUE(upload);
        ASSERT_TRUE(upload->write(test.uploaded));
        ASSERT_TRUE(upload->finish());
        EXPECT_EQ(store.sameBytes(*upload, id), test.same);
        ++id;
    }
}

TEST_F(FolderByteStoreTest, FindsNoSameBytesInWhatIsNotARegularFile) {
    const auto finished = [this](const std::string& bytes) {
        auto upload = store.beginUpload();
        EXPECT_TRUE(upload && upload->write(bytes) && upload->finish());
        return upload;
    };
    const auto photo = finished("abc");
    ASSERT_TRUE(photo && store.keep(*photo, 1));
    const auto upload = finished("abc");
    ASSERT_TRUE(upload);
    EXPECT_TRUE(store.sameBytes(*upload, 1)) << "the photo itself";

    const fs::path photos = folder.path() / "photos";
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
        EXPECT_FALSE(store.sameBytes(*upload, test.id)) << test.what;
}

} // namespace

namespace {

TEST_F(FolderByteStoreTest, CountsWhatUploadsSetAsideAgainstTheFreeSpace) {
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
    EXPECT_GT(*store.freeSpace(), *free - eighth);
}

} // namespace
