#include "S3PieceReader.h"

#include "RgwTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(S3PieceReaderTest, ReadsPiecesInOrderAndFromAnywhere) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    std::string bytes(300000, '\0');
    for (std::size_t index = 0; index < bytes.size(); ++index)
        bytes[index] = static_cast<char>(index * 7 + index / 251);
    ASSERT_TRUE(bucket.store().putObject(bucket.name(), "photos/one", bytes).ok());

    const auto reader = S3PieceReader::open(bucket.store(), bucket.name(), "photos/one");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->size(), bytes.size());

    // In order, as an answer is sent, and then jumping about, as ranges are asked for.
    std::string read;
    std::string piece(65536, '\0');
    while (const auto count = reader->read(read.size(), piece)) {
        if (*count == 0)
            break;
        read.append(piece.data(), *count);
    }
    EXPECT_TRUE(read == bytes) << "the bytes read in order differ";
    const std::uint64_t offsets[] = {299990, 5, 150000, 150000 - 1};
    for (const auto offset : offsets) {
        SCOPED_TRACE(offset);
        std::string small(20, '\0');
        const auto count = reader->read(offset, small);
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(small.substr(0, *count), bytes.substr(offset, *count));
        EXPECT_GT(*count, 0u);
    }
    EXPECT_EQ(reader->read(bytes.size(), piece), 0u);
}

TEST(S3PieceReaderTest, AMissingObjectOpensNothing) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    EXPECT_EQ(S3PieceReader::open(bucket.store(), bucket.name(), "photos/none"), nullptr);
}

TEST(S3PieceReaderTest, AnObjectRemovedMeanwhileFailsTheRead) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    ASSERT_TRUE(bucket.store().putObject(bucket.name(), "photos/gone", "bytes").ok());
    const auto reader = S3PieceReader::open(bucket.store(), bucket.name(), "photos/gone");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(bucket.store().deleteObject(bucket.name(), "photos/gone").ok());
    std::string piece(5, '\0');
    EXPECT_FALSE(reader->read(0, piece).has_value());
}

} // namespace
