#pragma once

#include "ByteStore.h"
#include "FolderByteStore.h"
#include "RecordStore.h"
#include "S3Client.h"
#include "S3FileUpload.h"
#include "S3PartStream.h"
#include "S3Sweep.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// The photos' bytes as objects in an S3 bucket, shared by every instance of the service. An
// upload still arrives into a temporary file on the local disk (the free-space reserve is that
// disk's), never made durable there, and goes on to the store part by part as it arrives, the
// object being completed as the upload is kept: photo N is the object its record names,
// "photos/<128 random bits in hex>", never a name from the client. The object goes first and
// the record second, so that a crash in between leaves an object no record names, which the
// sweep removes a day later. The records' SHA-256 tell the same content apart, so that no
// object is read back to compare it.
class S3ByteStore final : public ByteStore {
public:
    static constexpr std::string_view photoPrefix = "photos/";
    // Photo "photos/X"'s thumbnail is "thumbnails/X".
    static constexpr std::string_view thumbnailPrefix = "thumbnails/";
    // The largest thumbnail fetched.
    static constexpr std::uint64_t thumbnailLimit = 4 << 20;

    // The size of the parts an object is sent in.
    static constexpr std::uint64_t partSize = S3FileUpload::largestPartSize;
    // The most uploads whose parts go to the store as they arrive, each with a thread and a
    // part's memory; the others are sent once finished.
    static constexpr unsigned mostStreaming = 8;

    S3ByteStore(const S3Settings& settings, std::string bucket, RecordStore& records);
    ~S3ByteStore() override;
    S3ByteStore(const S3ByteStore&) = delete;
    S3ByteStore& operator=(const S3ByteStore&) = delete;

    // Makes the local folder for the uploads in progress under root (removing what a previous
    // run left there) and checks that the bucket can be read. False, with a reason, when
    // either cannot be done.
    bool open(const std::filesystem::path& root, std::string& error);

    std::unique_ptr<Upload> beginUpload() override;
    std::unique_ptr<Upload> adopt(const std::filesystem::path& complete) override;
    bool send(Upload& upload) override;
    bool comparesDigests() const override { return true; }
    bool keep(Upload& upload, std::int64_t id) override;
    // Nothing: the bytes are not in the data folder.
    std::optional<std::filesystem::path> photoFile(std::int64_t id) override;
    std::shared_ptr<PieceReader> openPhoto(std::int64_t id) override;
    // A copy on the local disk, fetched from the bucket when it is not there.
    std::filesystem::path thumbnailPath(std::int64_t id) override;
    std::optional<std::filesystem::path> uploadFile(const Upload& upload) override;
    bool keepThumbnail(std::int64_t id) override;
    bool fetchThumbnail(std::int64_t id) override;
    bool sameBytes(Upload& upload, std::int64_t id, std::string_view sha256) override;
    std::optional<std::uint64_t> freeSpace() override;

    // Removes the objects under photos/ (and their thumbnails) that no record names and the
    // multipart uploads never finished, of those older than a day as of `now` (seconds since the
    // epoch), and of those only what no upload of this store is still writing.
    S3Answer sweep(std::int64_t now, S3Sweep::Counts& counts);

    // The objects that uploads of this store are writing, until each upload is dropped.
    struct Writing {
        std::mutex mutex;
        std::multiset<std::string> keys;
    };

    const S3Client& client() const { return store; }
    const std::string& bucketName() const { return bucket; }

private:
    // Photo `id`'s thumbnail's object; empty when its record names no object.
    std::string thumbnailKey(std::int64_t id);

    S3Client store;
    std::string bucket;
    std::shared_ptr<S3PartStream::Streams> streams =
        std::make_shared<S3PartStream::Streams>(mostStreaming);
    std::shared_ptr<Writing> writing = std::make_shared<Writing>();
    RecordStore& records;
    // The uploads in progress, on the local disk.
    FolderByteStore local;
};
