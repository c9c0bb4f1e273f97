#include "RgwTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

std::string envFile() {
    if (const char* path = std::getenv("LUMIVISTA_RGW_ENV"); path != nullptr && *path != '\0')
        return path;
    return LUMIVISTA_RGW_ENV;
}

} // namespace

std::optional<S3Settings> rgwSettings() {
    const std::string path = envFile();
    std::ifstream file(path);
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(file, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const std::string endpoint = values["AWS_ENDPOINT_URL"];
    const std::string scheme = "http://";
    const auto colon = endpoint.rfind(':');
    if (endpoint.rfind(scheme, 0) != 0 || colon < scheme.size()) {
        ADD_FAILURE() << "No RADOS Gateway to test against: " << path
                      << " is missing or incomplete. Run these tests through ctest (its rgw "
                         "fixture starts one), or start one with `scripts/rgw.sh start DIR` and "
                         "set LUMIVISTA_RGW_ENV=DIR/rgw.env.";
        return std::nullopt;
    }
    S3Settings settings;
    settings.host = endpoint.substr(scheme.size(), colon - scheme.size());
    settings.port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
    settings.region = values["AWS_REGION"];
    settings.accessKey = values["AWS_ACCESS_KEY_ID"];
    settings.secretKey = values["AWS_SECRET_ACCESS_KEY"];
    return settings;
}

RgwBucket::RgwBucket() {
    storeSettings = rgwSettings();
    if (!storeSettings)
        return;
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 35);
    bucket = "test-";
    for (int index = 0; index < 16; ++index) {
        const int value = digit(random);
        bucket += static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
    }
    S3Client made(*storeSettings);
    const S3Answer answer = made.createBucket(bucket);
    if (!answer.ok()) {
        ADD_FAILURE() << "cannot make bucket " << bucket << ": " << answer.error;
        return;
    }
    client.emplace(std::move(made));
}

RgwBucket::~RgwBucket() {
    if (!client)
        return;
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
    const S3Answer answer = client->deleteBucket(bucket);
    EXPECT_TRUE(answer.ok()) << "bucket " << bucket << " was not removed: " << answer.error;
}
