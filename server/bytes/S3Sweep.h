#pragma once

#include "S3Client.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Clears what a crash or a failed upload left in the store: objects under a prefix that no
// record names, and multipart uploads never completed. Only what is older than `age` goes, so
// that an upload in progress (object stored, record not yet) is never touched, and never what
// the service is still writing, however long that takes. An object's thumbnail (its key with
// thumbnailSuffix) goes with the object's record.
class S3Sweep final {
public:
    static constexpr std::string_view thumbnailSuffix = ".thumbnail";

    struct Counts {
        std::uint64_t objectsRemoved = 0;
        std::uint64_t uploadsAborted = 0;
    };

    // hasRecord(key) tells whether a record names the object `key`, and writing(key) whether
    // the service is still writing it (as a multipart upload, or before its record); both are
    // asked only about keys under the prefix that are older than `age`.
    S3Sweep(const S3Client& client, std::string bucket, std::string prefix,
            std::function<bool(const std::string& key)> hasRecord,
            std::function<bool(const std::string& key)> writing,
            std::int64_t ageSeconds = 24 * 60 * 60);

    // Sweeps once, as of `now` (seconds since the epoch). Stops at the first failure of the
    // store, with what was done so far in `counts`.
    S3Answer run(std::int64_t now, Counts& counts) const;

private:
    const S3Client& client;
    std::string bucket;
    std::string prefix;
    std::function<bool(const std::string& key)> hasRecord;
    std::function<bool(const std::string& key)> writing;
    std::int64_t ageSeconds;
};
