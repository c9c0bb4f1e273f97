#include "S3FileUpload.h"

#include "Eventually.h"
#include "RgwTestSupport.h"
#include "S3PartStream.h"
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

std::vector<std::string> pendingUploads(const RgwBucket& bucket) {
    S3Client::UploadPage page;
    const S3Answer answer = bucket.store().listMultipartUploads(bucket.name(), "", "", page);
    EXPECT_TRUE(answer.ok()) << answer.error;
    std::vector<std::string> keys;
    for (const auto& upload : page.uploads)
        keys.push_back(upload.key);
    return keys;
}

// A file that grows as a test appends to it.
class GrowingFile {
public:
    explicit GrowingFile(std::filesystem::path path)
        : path(std::move(path)), out(this->path, std::ios::binary) {}
    void append(std::string_view bytes) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
    }

    const std::filesystem::path path;

private:
    std::ofstream out;
};

class S3PartStreamTest : public testing::Test {
protected:
    static constexpr std::uint64_t partSize = S3FileUpload::smallestPartSize;

    // A dropped stream's thread may still be aborting its upload with the bucket's client.
    ~S3PartStreamTest() override {
        streams->waitForAll();
        one->waitForAll();
    }

    std::unique_ptr<S3PartStream> start(const std::string& key, const GrowingFile& from,
                                        const std::shared_ptr<S3PartStream::Streams>& of) {
        return S3PartStream::start(bucket.store(), bucket.name(), key, from.path, partSize, of);
    }

    RgwBucket bucket;
    TemporaryFolder folder;
    GrowingFile file{folder.path() / "upload"};
    std::shared_ptr<S3PartStream::Streams> streams = std::make_shared<S3PartStream::Streams>(4);
    std::shared_ptr<S3PartStream::Streams> one = std::make_shared<S3PartStream::Streams>(1);
};

TEST_F(S3PartStreamTest, SendsThePartsWhileTheFileGrowsAndCompletesTheObjectOnceItIsWhole) {
    ASSERT_TRUE(bucket.ready());
    // Whole parts only, and a short last part.
    for (const std::uint64_t size : {2 * partSize, 2 * partSize + 1}) {
        SCOPED_TRACE(size);
        const std::string bytes = patterned(static_cast<std::size_t>(size), 7);
        const std::string key = "photos/streamed" + std::to_string(size);
        GrowingFile growing(folder.path() / key.substr(7));
        const auto cut = static_cast<std::size_t>(partSize + 1000);
        growing.append(std::string_view(bytes).substr(0, cut));
        auto stream = start(key, growing, streams);
        ASSERT_TRUE(stream);
        stream->grew(cut);
        // The first part goes before the rest is even written.
        ASSERT_TRUE(eventually([&] { return pendingUploads(bucket) == std::vector{key}; }));

        growing.append(std::string_view(bytes).substr(cut));
        stream->grew(size);
        const S3Answer answer = stream->finish(size);
        ASSERT_TRUE(answer.ok()) << answer.error;
        const auto fetched = fetch(bucket, key);
        ASSERT_TRUE(fetched.has_value());
        ASSERT_EQ(fetched->size(), bytes.size());
        EXPECT_TRUE(*fetched == bytes) << "the bytes read back differ";
        EXPECT_TRUE(pendingUploads(bucket).empty());
    }
}

TEST_F(S3PartStreamTest, ADroppedStreamAbortsWhatItSentWithoutWaitingForTheStore) {
    ASSERT_TRUE(bucket.ready());
    const std::string bytes = patterned(static_cast<std::size_t>(partSize * 3 / 2), 8);
    file.append(bytes);
    auto stream = start("photos/dropped", file, streams);
    ASSERT_TRUE(stream);
    stream->grew(bytes.size());
    ASSERT_TRUE(eventually([&] { return !pendingUploads(bucket).empty(); }));
    stream.reset();
    streams->waitForAll();

    EXPECT_TRUE(pendingUploads(bucket).empty());
    std::uint64_t size = 0;
    EXPECT_EQ(bucket.store().headObject(bucket.name(), "photos/dropped", size).status, 404u);
}

TEST_F(S3PartStreamTest, RunsNoMoreStreamsAtOnceThanAllowed) {
    ASSERT_TRUE(bucket.ready());
    const std::string bytes = patterned(static_cast<std::size_t>(partSize), 9);
    file.append(bytes);
    auto first = start("photos/first", file, one);
    ASSERT_TRUE(first);
    EXPECT_FALSE(start("photos/second", file, one)) << "the only stream is taken";
    ASSERT_TRUE(first->finish(bytes.size()).ok());
    first.reset();
    one->waitForAll();
    auto third = start("photos/third", file, one);
    ASSERT_TRUE(third) << "a stream that has ended frees its place";
    EXPECT_TRUE(third->finish(bytes.size()).ok());
}

TEST_F(S3PartStreamTest, AStoreThatRefusesThePartsFailsTheObject) {
    ASSERT_TRUE(bucket.ready());
    const std::string bytes = patterned(static_cast<std::size_t>(partSize + 1), 10);
    file.append(bytes);
    auto stream = S3PartStream::start(bucket.store(), bucket.name() + "-missing", "photos/lost",
                                      file.path, partSize, streams);
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->finish(bytes.size()).ok());
    EXPECT_FALSE(S3PartStream::start(bucket.store(), bucket.name(), "photos/nothing",
                                     folder.path() / "missing", partSize, streams))
        << "no file, no stream";
}

} // namespace
