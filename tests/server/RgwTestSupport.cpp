/*
 * Finds the test gateway through an environment file and gives each test a bucket of its own, made
 * with a random name and emptied and removed at the end. rgwSettings reads that file with the
 * service's own settings loader, and RgwBucket builds its client from what it returns. A bucket is
 * ready only when both steps succeed. Every failure is reported to the running test as a failure
 * instead of being thrown.
 */
#include "RgwTestSupport.h"

#include "ObjectStoreSettings.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>

namespace {

// A set, non-empty environment variable overrides the path compiled into the tests.
std::string envFile() {
    if (const char* path = std::getenv("LUMIVISTA_RGW_ENV"); path != nullptr && *path != '\0')
        return path;
    return LUMIVISTA_RGW_ENV;
}

} // namespace

std::optional<S3Settings> rgwSettings() {
    const std::string path = envFile();
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << "No RADOS Gateway to test against: " << path
                      << " is missing. Run these tests through ctest (its rgw fixture starts "
                         "one), or start one with `scripts/rgw.sh start DIR` and set "
                         "LUMIVISTA_RGW_ENV=DIR/rgw.env.";
        return std::nullopt;
    }
    // Read as the service reads its own settings file; the bucket is each test's own.
    ObjectStoreSettings settings;
    std::string error;
    // The lookup passed here returns null for every name it is asked for; of what is loaded, only
    // settings.store is kept.
    if (!ObjectStoreSettings::load(
            "s3://each-test-its-own", [](const char*) { return nullptr; }, path, settings, error)) {
        ADD_FAILURE() << "The gateway's settings cannot be read: " << error;
        return std::nullopt;
    }
    return settings.store;
}

RgwBucket::RgwBucket() {
    storeSettings = rgwSettings();
    if (!storeSettings)
        return;
    // Sixteen characters from 0-9 and a-z after a fixed prefix make names that separate tests are
    // unlikely to share.
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 35);
    bucket = "test-";
    for (int index = 0; index < 16; ++index) {
        const int value = digit(random);
        // Values 0 to 9 map to digits and 10 to 35 to lowercase letters: 3 gives '3' and 12 gives
        // 'c'.
        bucket += static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
    }
    S3Client made(*storeSettings);
    const S3Answer answer = made.createBucket(bucket);
    if (!answer.ok()) {
        ADD_FAILURE() << "cannot make bucket " << bucket << ": " << answer.error;
        return;
    }
    // The client is kept only once the bucket exists, so ready() stays false after a failed create
    // and the destructor then leaves the gateway alone.
    client.emplace(std::move(made));
}

RgwBucket::~RgwBucket() {
    if (!client)
        return;
    // Each round aborts one page of unfinished uploads and deletes one page of objects, because
    // the bucket must be empty before it can be deleted. It stops when a round finds neither, when
    // a listing fails, or after 100 rounds.
    for (int round = 0; round < 100; ++round) {
        S3Client::UploadPage uploads;
        if (!client->listMultipartUploads(bucket, "", "", uploads).ok())
            break;
        for (const auto& upload : uploads.uploads)
            client->abortMultipartUpload(bucket, upload.key, upload.uploadId);
        S3Client::ObjectPage objects;
        if (!client->listObjects(bucket, "", "", objects).ok())
            break;
        for (const auto& object : objects.objects)
            client->deleteObject(bucket, object.key);
        if (uploads.uploads.empty() && objects.objects.empty())
            break;
    }
    // Runs even when emptying stopped early, so a bucket that still holds objects shows up here as
    // a test failure.
    const S3Answer answer = client->deleteBucket(bucket);
    EXPECT_TRUE(answer.ok()) << "bucket " << bucket << " was not removed: " << answer.error;
}
