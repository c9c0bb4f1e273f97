/*
 * Tests FilePieceReader, which opens only a regular file, records its size, and reads pieces at
 * given offsets into a caller's buffer. A read returns the count it read, or no value when it
 * fails. Pieces past the end come back empty, while shrinking the file after opening makes reads
 * fail.
 */
#include "FilePieceReader.h"

#include "TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(FilePieceReaderTest, ReadsPiecesFromAnyOffset) {
    TemporaryFolder folder;
    writeFile(folder.path() / "photo", "0123456789");
    const auto reader = FilePieceReader::open(folder.path() / "photo");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), 10u);
    // A read at 7 for 4 bytes gives the three bytes left. Offsets at or past the size of 10, and a
    // piece size of 0, give a count of zero rather than a failure.
    const struct {
        std::uint64_t offset;
        std::size_t pieceSize;
        std::string bytes;
    } cases[] = {{0, 4, "0123"}, {7, 4, "789"}, {9, 1, "9"}, {10, 4, ""}, {50, 4, ""}, {3, 0, ""}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.offset);
        std::string piece(entry.pieceSize, '\0');
        const auto count = reader->read(entry.offset, piece);
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(piece.substr(0, *count), entry.bytes);
    }
}

TEST(FilePieceReaderTest, OpensRegularFilesOnly) {
    TemporaryFolder folder;
    writeFile(folder.path() / "photo", "bytes");
    fs::create_symlink(folder.path() / "photo", folder.path() / "link");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(folder.path() / "folder");
    for (const char* name : {"link", "fifo", "folder", "missing"})
        EXPECT_EQ(FilePieceReader::open(folder.path() / name), nullptr) << name;
}

TEST(FilePieceReaderTest, AFileThatShrankCannotGiveWhatItPromised) {
    TemporaryFolder folder;
    writeFile(folder.path() / "photo", "0123456789");
    const auto reader = FilePieceReader::open(folder.path() / "photo");
    ASSERT_NE(reader, nullptr);
    // The reader still counts on 10 bytes. The read at 6 lies inside that size but past the new
    // end of 4, so it has no value.
    ASSERT_EQ(::truncate((folder.path() / "photo").c_str(), 4), 0);
    std::string piece(4, '\0');
    EXPECT_EQ(reader->read(0, piece), 4u);
    EXPECT_FALSE(reader->read(6, piece).has_value());
}

} // namespace
