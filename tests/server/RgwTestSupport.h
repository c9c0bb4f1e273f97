#pragma once

#include "S3Client.h"

#include <optional>
#include <string>

// How to reach the RADOS Gateway that the rgw fixture (scripts/rgw.sh) started, read from its
// rgw.env; nothing, with the test failed and told how to start the gateway, when there is none.
std::optional<S3Settings> rgwSettings();

// A bucket of one test's own in the fixture's gateway, with a random name; emptied of objects
// and unfinished uploads, and removed, at the end.
class RgwBucket final {
public:
    RgwBucket();
    ~RgwBucket();
    RgwBucket(const RgwBucket&) = delete;
    RgwBucket& operator=(const RgwBucket&) = delete;

    // False (with the test failed) when the gateway cannot be reached or the bucket made.
    bool ready() const { return client.has_value(); }
    const S3Client& store() const { return *client; }
    const S3Settings& settings() const { return *storeSettings; }
    const std::string& name() const { return bucket; }

private:
    std::optional<S3Settings> storeSettings;
    std::optional<S3Client> client;
    std::string bucket;
};
