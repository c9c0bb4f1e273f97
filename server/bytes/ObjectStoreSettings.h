#pragma once

#include "S3Client.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where the photos' bytes go when an S3 store keeps them: the bucket from the command line
// (s3://bucket), the endpoint, region and keys as the AWS tools name them, from the environment
// or from a file of KEY=VALUE lines that only its owner may read. Secrets never come from the
// command line, which any user can read in /proc.
struct ObjectStoreSettings {
    std::string bucket;
    S3Settings store;

    // Reads AWS_ENDPOINT_URL (http://host[:port]), AWS_REGION, AWS_ACCESS_KEY_ID and
    // AWS_SECRET_ACCESS_KEY from `file` when one is given, else through `environment` (which
    // gives nothing for a name that is not set). False, with a sentence in `error`, when the
    // address is not s3://bucket, a value is missing or malformed, or the file is not a regular
    // file of its reader's own that no one else may read or write.
    static bool load(std::string_view address,
                     const std::function<const char*(const char* name)>& environment,
                     const std::optional<std::filesystem::path>& file,
                     ObjectStoreSettings& settings, std::string& error);
};
