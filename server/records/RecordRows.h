#pragma once

#include "RecordStore.h"

#include <algorithm>
#include <cstdint>

// What the two record engines read back the same way: the columns their statements name and
// how a row of them becomes a record. Only the placeholders and the functions of each dialect
// stay with the engine. A row is read through integerAt, booleanAt and bytesAt by column.
namespace recordRows {

// A photo as the gallery sees it, with its owner's name: the photos joined with the accounts.
inline constexpr const char* galleryPhotoColumns =
    "photos.id, accounts.name, photos.file_name, photos.is_public, photos.kind, photos.size, "
    "photos.uploaded_at, photos.mime_type";
inline constexpr const char* galleryPhotoSource =
    " FROM photos JOIN accounts ON accounts.id = photos.account";
inline constexpr const char* newestFirst = " ORDER BY photos.uploaded_at DESC, photos.id DESC";

// A photo's whole record, as the migration copies it.
inline constexpr const char* photoRecordColumns =
    "id, account, file_name, is_public, kind, mime_type, size, uploaded_at, sha256";

// A kind this build does not know (a later version's, or a damaged row) is Other, which is
// never served as anything but bytes.
inline GalleryPhoto::Kind kindOf(std::int64_t stored) {
    return stored >= 0 && stored <= static_cast<std::int64_t>(GalleryPhoto::Kind::Other)
               ? static_cast<GalleryPhoto::Kind>(stored)
               : GalleryPhoto::Kind::Other;
}

// A size below zero can only come from a damaged row: it is read as empty, never as a size
// near 2^64.
inline std::uint64_t sizeOf(std::int64_t stored) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(stored, 0));
}

// The attempts left, as stored; a damaged count is held to what an allowance can be.
inline unsigned attemptsLeftOf(std::int64_t stored) {
    return static_cast<unsigned>(std::clamp<std::int64_t>(stored, 0, 1 << 30));
}

template <typename Row> GalleryPhoto galleryPhotoAt(const Row& row) {
    GalleryPhoto photo;
    photo.id = row.integerAt(0);
    photo.account = row.bytesAt(1);
    photo.fileName = row.bytesAt(2);
    photo.isPublic = row.booleanAt(3);
    photo.kind = kindOf(row.integerAt(4));
    photo.size = sizeOf(row.integerAt(5));
    photo.uploadedAt = row.integerAt(6);
    photo.mimeType = row.bytesAt(7);
    return photo;
}

template <typename Row> RecordStore::PhotoRecord photoRecordAt(const Row& row) {
    RecordStore::PhotoRecord record;
    record.id = row.integerAt(0);
    RecordStore::NewPhoto& photo = record.photo;
    photo.account = row.integerAt(1);
    photo.fileName = row.bytesAt(2);
    photo.isPublic = row.booleanAt(3);
    photo.kind = kindOf(row.integerAt(4));
    photo.mimeType = row.bytesAt(5);
    photo.size = sizeOf(row.integerAt(6));
    photo.uploadedAt = row.integerAt(7);
    photo.sha256 = row.bytesAt(8);
    return record;
}

} // namespace recordRows
