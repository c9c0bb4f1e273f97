#include "S3Sweep.h"

#include "RgwTestSupport.h"

#include <ctime>
#include <gtest/gtest.h>
#include <set>

namespace {

constexpr std::int64_t day = 24 * 60 * 60;

std::set<std::string> keysIn(const RgwBucket& bucket) {
    std::set<std::string> keys;
    S3Client::ObjectPage page;
    EXPECT_TRUE(bucket.store().listObjects(bucket.name(), "", "", page).ok());
    for (const auto& object : page.objects)
        keys.insert(object.key);
    return keys;
}

TEST(S3SweepTest, RemovesOnlyOldObjectsWithoutARecordAndOldUnfinishedUploads) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    const auto& store = bucket.store();
    for (const char* key : {"photos/kept", "photos/kept.thumbnail", "photos/orphan",
                            "photos/orphan.thumbnail", "other/orphan"})
        ASSERT_TRUE(store.putObject(bucket.name(), key, "bytes").ok()) << key;
    std::string uploadId;
    ASSERT_TRUE(store.createMultipartUpload(bucket.name(), "photos/unfinished", uploadId).ok());
    std::string otherUploadId;
    ASSERT_TRUE(store.createMultipartUpload(bucket.name(), "other/unfinished", otherUploadId).ok());

    std::set<std::string> asked;
    const S3Sweep sweep(
        store, bucket.name(), "photos/",
        [&](const std::string& key) {
            asked.insert(key);
            return key == "photos/kept";
        },
        [](const std::string&) { return false; });
    const std::int64_t now = std::time(nullptr);

    // Younger than a day, everything may still be an upload in progress.
    S3Sweep::Counts counts;
    ASSERT_TRUE(sweep.run(now, counts).ok());
    EXPECT_EQ(counts.objectsRemoved, 0u);
    EXPECT_EQ(counts.uploadsAborted, 0u);
    EXPECT_TRUE(asked.empty());

    ASSERT_TRUE(sweep.run(now + 2 * day, counts).ok());
    EXPECT_EQ(counts.objectsRemoved, 2u);
    EXPECT_EQ(counts.uploadsAborted, 1u);
    EXPECT_EQ(asked, (std::set<std::string>{"photos/kept", "photos/orphan"}));
    EXPECT_EQ(keysIn(bucket),
              (std::set<std::string>{"photos/kept", "photos/kept.thumbnail", "other/orphan"}));
    S3Client::UploadPage pending;
    ASSERT_TRUE(store.listMultipartUploads(bucket.name(), "", "", pending).ok());
    ASSERT_EQ(pending.uploads.size(), 1u);
    EXPECT_EQ(pending.uploads[0].key, "other/unfinished");
}

TEST(S3SweepTest, LeavesWhatTheServiceIsStillWritingHoweverOld) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    const auto& store = bucket.store();
    for (const char* key : {"photos/written", "photos/orphan"})
        ASSERT_TRUE(store.putObject(bucket.name(), key, "bytes").ok()) << key;
    for (const char* key : {"photos/streaming", "photos/abandoned"}) {
        std::string uploadId;
        ASSERT_TRUE(store.createMultipartUpload(bucket.name(), key, uploadId).ok()) << key;
    }
    // Sent and its record not made yet, and a multipart upload still going.
    const std::set<std::string> writing = {"photos/written", "photos/streaming"};
    const S3Sweep sweep(
        store, bucket.name(), "photos/", [](const std::string&) { return false; },
        [&](const std::string& key) { return writing.contains(key); });
    S3Sweep::Counts counts;
    ASSERT_TRUE(sweep.run(std::time(nullptr) + 2 * day, counts).ok());
    EXPECT_EQ(counts.objectsRemoved, 1u);
    EXPECT_EQ(counts.uploadsAborted, 1u);
    EXPECT_EQ(keysIn(bucket), (std::set<std::string>{"photos/written"}));
    S3Client::UploadPage pending;
    ASSERT_TRUE(store.listMultipartUploads(bucket.name(), "", "", pending).ok());
    ASSERT_EQ(pending.uploads.size(), 1u);
    EXPECT_EQ(pending.uploads[0].key, "photos/streaming");
}

} // namespace
