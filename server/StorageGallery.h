/*
 * Implements the gallery's source over the service's record store, byte store and credentials,
 * held by reference and not owned: each must outlive this object.
 */
#pragma once

#include "ByteStore.h"
#include "Credentials.h"
#include "GallerySource.h"
#include "RecordStore.h"

// The gallery's view of the service's records and bytes.
class StorageGallery final : public GallerySource {
public:
    StorageGallery(RecordStore& records, ByteStore& bytes, Credentials& credentials);

    std::vector<std::string> accountsWithPublicPhotos() override;
    std::vector<GalleryPhoto> photosOf(const std::string& account, bool includePrivate) override;
    std::optional<GalleryPhoto> photo(std::int64_t id) override;
    std::optional<std::filesystem::path> photoFile(std::int64_t id) override;
    std::optional<std::filesystem::path> thumbnailFile(std::int64_t id) override;
    PasswordCheck checkPassword(const std::string& account, const std::string& password) override;

private:
    // The records give photo lists and details; the bytes give file and thumbnail paths.
    RecordStore& records;
    ByteStore& bytes;
    Credentials& credentials;
};
