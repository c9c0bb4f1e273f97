#pragma once

#include "ByteStore.h"
#include "Credentials.h"
#include "GallerySource.h"
#include "RecordStore.h"

#include <functional>
#include <mutex>
#include <unordered_set>

// The gallery's view of the service's records and bytes. A JPEG whose thumbnail is missing
// (the service stopped between storing the photo and making it) has it made when it is first
// asked for, or fetched from beside the photo where the bytes are kept elsewhere; one that can
// be neither is not tried again in this run.
class StorageGallery final : public GallerySource {
public:
    using ThumbnailMaker = std::function<bool(const std::filesystem::path& photo,
                                              const std::filesystem::path& thumbnail)>;

    StorageGallery(RecordStore& records, ByteStore& bytes, Credentials& credentials,
                   ThumbnailMaker makeThumbnail = {});

    std::optional<std::vector<std::string>> accountsWithPublicPhotos() override;
    std::optional<std::vector<GalleryPhoto>> photosOf(const std::string& account,
                                                      bool includePrivate) override;
    std::optional<GalleryPhoto> photo(std::int64_t id) override;
    std::shared_ptr<PieceReader> openPhoto(std::int64_t id) override;
    // Where the photo's file is in the data folder, when the bytes are kept as files there.
    std::optional<std::filesystem::path> photoFile(std::int64_t id);
    std::optional<std::filesystem::path> thumbnailFile(std::int64_t id) override;
    PasswordCheck checkPassword(const std::string& account, const std::string& password) override;

private:
    RecordStore& records;
    ByteStore& bytes;
    Credentials& credentials;
    ThumbnailMaker makeThumbnail;
    std::mutex mutex;
    // Photos whose thumbnail could not be made.
    std::unordered_set<std::int64_t> unmade;
};
