/*
 * Exercises S3Client against the test gateway, each test in a bucket of its own. It covers
 * putting, heading, whole and ranged reads, deleting, paged listing, multipart uploads and their
 * abort, and refusal of a wrong secret. readAll and fetch read an object back through a Reader in
 * small pieces, so that many reads cut across what one network read delivers. patterned gives
 * repeatable content for each seed.
 */
#include "S3Client.h"

#include "RgwTestSupport.h"

#include <gtest/gtest.h>
#include <set>

namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

// Every byte of what the reader gives, read in pieces of pieceSize; nothing when a read fails.
std::optional<std::string> readAll(S3Client::Reader& reader, std::size_t pieceSize = 7) {
    std::string bytes;
    std::string piece(pieceSize, '\0');
    while (true) {
        // A count of 0 marks the end of the object; no count at all means the read failed.
        const auto count = reader.read(piece);
        if (!count)
            return std::nullopt;
        if (*count == 0)
            return bytes;
        bytes.append(piece.data(), *count);
    }
}

// A seeded recurrence whose upper bits fill each byte, so each seed gives its own repeatable
// content.
std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

// Reads key from offset, either for length bytes or to the end when length is empty. A failed open
// fails the test and gives nothing.
std::optional<std::string> fetch(const RgwBucket& bucket, const std::string& key,
                                 std::uint64_t offset, std::optional<std::uint64_t> length) {
    std::unique_ptr<S3Client::Reader> reader;
    const S3Answer answer = bucket.store().openObject(bucket.name(), key, offset, length, reader);
    if (!answer.ok()) {
        ADD_FAILURE() << "GET " << key << ": " << answer.error;
        return std::nullopt;
    }
    return readAll(*reader);
}

TEST(S3ClientTest, PutsReadsRangesAndDeletesAnObject) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    const std::string bytes = patterned(100000, 1);
    ASSERT_TRUE(bucket.store().putObject(bucket.name(), "photos/one", bytes).ok());

    std::uint64_t size = 0;
    ASSERT_TRUE(bucket.store().headObject(bucket.name(), "photos/one", size).ok());
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(fetch(bucket, "photos/one", 0, std::nullopt), bytes);
    const struct {
        std::uint64_t offset;
        std::optional<std::uint64_t> length;
    } ranges[] = {{0, 1}, {1, 3}, {99999, 1}, {50000, std::nullopt}, {12345, 54321}, {100000, 0}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.offset);
        EXPECT_EQ(fetch(bucket, "photos/one", range.offset, range.length),
                  bytes.substr(range.offset, range.length.value_or(std::string::npos)));
    }

    std::unique_ptr<S3Client::Reader> reader;
    // Starting one byte past the end must fail, unlike the zero-length read at the end above.
    const S3Answer pastEnd =
        bucket.store().openObject(bucket.name(), "photos/one", 100001, 5, reader);
    EXPECT_FALSE(pastEnd.ok());

    ASSERT_TRUE(bucket.store().deleteObject(bucket.name(), "photos/one").ok());
    const S3Answer gone = bucket.store().headObject(bucket.name(), "photos/one", size);
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.status, 404u);
}

TEST(S3ClientTest, KeysWithAnyCharacterRoundTrip) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    // Spaces, URL delimiters, quotes, a backslash, multi-byte UTF-8 and XML markup test both how
    // keys are encoded in requests and how they are decoded from the listing's XML.
    const std::set<std::string> keys = {"photos/a b+c=d&e?f#g", "photos/\"quoted\"\\back",
                                        "photos/\xc3\xa9t\xc3\xa9", "photos/<tag>&amp;"};
    for (const auto& key : keys)
        ASSERT_TRUE(bucket.store().putObject(bucket.name(), key, key).ok()) << key;
    S3Client::ObjectPage page;
    const S3Answer listed = bucket.store().listObjects(bucket.name(), "photos/", "", page);
    ASSERT_TRUE(listed.ok()) << listed.error;
    std::set<std::string> listedKeys;
    for (const auto& object : page.objects) {
        listedKeys.insert(object.key);
        // Each object's body is its own key, so its size must equal the key's length.
        EXPECT_EQ(object.size, object.key.size());
        EXPECT_GT(object.lastModified, 1700000000);
    }
    EXPECT_EQ(listedKeys, keys);
    for (const auto& key : keys)
        EXPECT_EQ(fetch(bucket, key, 0, std::nullopt), key);
}

TEST(S3ClientTest, ListsPageByPageUnderAPrefix) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    for (int index = 0; index < 5; ++index)
        ASSERT_TRUE(
            bucket.store().putObject(bucket.name(), "photos/" + std::to_string(index), "x").ok());
    ASSERT_TRUE(bucket.store().putObject(bucket.name(), "other/0", "x").ok());

    std::vector<std::string> keys;
    std::string token;
    int pages = 0;
    do {
        S3Client::ObjectPage page;
        // A page limit of 2 needs at least three pages for the five keys, and the prefix must
        // leave out other/0. The page cap fails the test if the token never runs out.
        ASSERT_TRUE(bucket.store().listObjects(bucket.name(), "photos/", token, page, 2).ok());
        ASSERT_LE(page.objects.size(), 2u);
        for (const auto& object : page.objects)
            keys.push_back(object.key);
        token = page.nextToken;
        ASSERT_LT(++pages, 10);
    } while (!token.empty());
    EXPECT_EQ(keys, (std::vector<std::string>{"photos/0", "photos/1", "photos/2", "photos/3",
                                              "photos/4"}));
}

TEST(S3ClientTest, UploadsInPartsAndReadsAcrossThem) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    // Every part but the last must hold at least 5 MiB.
    const std::string bytes = patterned(5 * mebibyte + 1000, 2);
    std::string uploadId;
    ASSERT_TRUE(bucket.store().createMultipartUpload(bucket.name(), "photos/big", uploadId).ok());
    // One ETag per part, in part order, filled in by uploadPart and handed to the completion.
    std::vector<std::string> etags(2);
    ASSERT_TRUE(bucket.store()
                    .uploadPart(bucket.name(), "photos/big", uploadId, 1,
                                std::string_view(bytes).substr(0, 5 * mebibyte), etags[0])
                    .ok());
    ASSERT_TRUE(bucket.store()
                    .uploadPart(bucket.name(), "photos/big", uploadId, 2,
                                std::string_view(bytes).substr(5 * mebibyte), etags[1])
                    .ok());
    const S3Answer completed =
        bucket.store().completeMultipartUpload(bucket.name(), "photos/big", uploadId, etags);
    ASSERT_TRUE(completed.ok()) << completed.error;

    std::uint64_t size = 0;
    ASSERT_TRUE(bucket.store().headObject(bucket.name(), "photos/big", size).ok());
    EXPECT_EQ(size, bytes.size());
    std::unique_ptr<S3Client::Reader> reader;
    ASSERT_TRUE(bucket.store().openObject(bucket.name(), "photos/big", 0, {}, reader).ok());
    EXPECT_EQ(readAll(*reader, 64 * 1024), bytes);
    // 20 bytes that straddle the 5 MiB boundary between the two parts.
    EXPECT_EQ(fetch(bucket, "photos/big", 5 * mebibyte - 10, 20),
              bytes.substr(5 * mebibyte - 10, 20));
}

TEST(S3ClientTest, ListsAndAbortsUnfinishedUploads) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    std::string uploadId;
    ASSERT_TRUE(bucket.store().createMultipartUpload(bucket.name(), "photos/left", uploadId).ok());
    std::string etag;
    ASSERT_TRUE(
        bucket.store().uploadPart(bucket.name(), "photos/left", uploadId, 1, "part", etag).ok());

    S3Client::UploadPage page;
    ASSERT_TRUE(bucket.store().listMultipartUploads(bucket.name(), "", "", page).ok());
    ASSERT_EQ(page.uploads.size(), 1u);
    EXPECT_EQ(page.uploads[0].key, "photos/left");
    EXPECT_EQ(page.uploads[0].uploadId, uploadId);
    EXPECT_GT(page.uploads[0].initiated, 1700000000);

    ASSERT_TRUE(bucket.store().abortMultipartUpload(bucket.name(), "photos/left", uploadId).ok());
    ASSERT_TRUE(bucket.store().listMultipartUploads(bucket.name(), "", "", page).ok());
    EXPECT_TRUE(page.uploads.empty());
    std::uint64_t size = 0;
    // An aborted upload leaves no object under its key.
    EXPECT_FALSE(bucket.store().headObject(bucket.name(), "photos/left", size).ok());
}

TEST(S3ClientTest, TheStoreRefusesAWrongSecret) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    S3Settings wrong = bucket.settings();
    wrong.secretKey += "x";
    const S3Client impostor(wrong);
    const S3Answer put = impostor.putObject(bucket.name(), "photos/forged", "bytes");
    // The gateway's error code comes back as the error text, and the object must not have been
    // made.
    EXPECT_EQ(put.status, 403u);
    EXPECT_EQ(put.error, "SignatureDoesNotMatch");
    std::uint64_t size = 0;
    EXPECT_EQ(bucket.store().headObject(bucket.name(), "photos/forged", size).status, 404u);
}

} // namespace
