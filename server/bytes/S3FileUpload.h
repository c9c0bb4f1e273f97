#pragma once

#include "S3Client.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Sends a complete local file to the store as one object: in one PUT when it fits in a part,
// else as a multipart upload of parts of partSize bytes, read from the file one at a time so
// that memory stays bounded by one part. A multipart upload that fails is aborted, so that its
// parts are not left behind in the store.
class S3FileUpload final {
public:
    // The store wants every part but the last to hold at least 5 MiB; these keep the number of
    // requests low and the memory one upload takes bounded.
    static constexpr std::uint64_t smallestPartSize = 8ull << 20;
    static constexpr std::uint64_t largestPartSize = 16ull << 20;

    // partSize is brought within [smallestPartSize, largestPartSize].
    explicit S3FileUpload(const S3Client& client, std::uint64_t partSize = smallestPartSize);

    // The file is read from an open descriptor (a regular file) from its start to `size`; a
    // file that turns out shorter fails the upload.
    S3Answer send(std::string_view bucket, std::string_view key, int descriptor,
                  std::uint64_t size) const;
    S3Answer send(std::string_view bucket, std::string_view key,
                  const std::filesystem::path& file) const;

    // Reads exactly bytes.size() bytes from `offset`; false when the file ends first or fails.
    static bool readAt(int descriptor, std::string& bytes, std::uint64_t offset);

private:
    const S3Client& client;
    std::uint64_t partSize;
};
