#include "S3FileUpload.h"

#include "RgwTestSupport.h"
#include "TemporaryFolder.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;

std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

std::optional<std::string> fetch(const RgwBucket& bucket, const std::string& key) {
    std::unique_ptr<S3Client::Reader> reader;
    const S3Answer opened = bucket.store().openObject(bucket.name(), key, 0, std::nullopt, reader);
    if (!opened.ok()) {
        ADD_FAILURE() << "GET " << key << ": " << opened.error;
        return std::nullopt;
    }
    std::string bytes;
    std::string piece(256 * 1024, '\0');
    while (const auto count = reader->read(piece)) {
        if (*count == 0)
            return bytes;
        bytes.append(piece.data(), *count);
    }
    ADD_FAILURE() << "GET " << key << " broke off after " << bytes.size() << " bytes";
    return std::nullopt;
}

TEST(S3FileUploadTest, SendsFilesWholeOrInParts) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    TemporaryFolder folder;
    const S3FileUpload upload(bucket.store());
    // Empty, one part, exactly one part, one byte over, several parts with a short last one.
    const std::uint64_t sizes[] = {0, 1000, 8 * mebibyte, 8 * mebibyte + 1, 17 * mebibyte};
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        const std::string bytes = patterned(static_cast<std::size_t>(size), 3);
        const auto path = folder.path() / "upload";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        const std::string key = "photos/" + std::to_string(size);
        const S3Answer answer = upload.send(bucket.name(), key, path);
        ASSERT_TRUE(answer.ok()) << answer.error;
        const auto fetched = fetch(bucket, key);
        ASSERT_TRUE(fetched.has_value());
        ASSERT_EQ(fetched->size(), bytes.size());
        EXPECT_TRUE(*fetched == bytes) << "the bytes read back differ";
    }
    S3Client::UploadPage pending;
    ASSERT_TRUE(bucket.store().listMultipartUploads(bucket.name(), "", "", pending).ok());
    EXPECT_TRUE(pending.uploads.empty());
}

TEST(S3FileUploadTest, AFileShorterThanToldLeavesNothingBehind) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    TemporaryFolder folder;
    const auto path = folder.path() / "short";
    std::ofstream(path, std::ios::binary) << patterned(9 * mebibyte, 4);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const S3Answer answer =
        S3FileUpload(bucket.store()).send(bucket.name(), "photos/short", descriptor, 20 * mebibyte);
    ::close(descriptor);
    EXPECT_FALSE(answer.ok());

    std::uint64_t size = 0;
    EXPECT_EQ(bucket.store().headObject(bucket.name(), "photos/short", size).status, 404u);
    S3Client::UploadPage pending;
    ASSERT_TRUE(bucket.store().listMultipartUploads(bucket.name(), "", "", pending).ok());
    EXPECT_TRUE(pending.uploads.empty());
}

TEST(S3FileUploadTest, ANamedFileMustBeARegularOne) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    TemporaryFolder folder;
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const S3FileUpload upload(bucket.store());
    EXPECT_FALSE(upload.send(bucket.name(), "photos/fifo", fifo).ok());
    EXPECT_FALSE(upload.send(bucket.name(), "photos/folder", folder.path()).ok());
    EXPECT_FALSE(upload.send(bucket.name(), "photos/missing", folder.path() / "missing").ok());
}

} // namespace
