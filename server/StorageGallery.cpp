/*
 * Answers the gallery by handing each question to the record store, byte store or credentials it
 * was built with. It adds only two rules of its own: a thumbnail is offered only when its path
 * names a regular file, and the credentials' outcomes are narrowed to a password check's four
 * answers.
 */
#include "StorageGallery.h"

#include <sys/stat.h>

StorageGallery::StorageGallery(RecordStore& records, ByteStore& bytes, Credentials& credentials)
    : records(records), bytes(bytes), credentials(credentials) {}

std::vector<std::string> StorageGallery::accountsWithPublicPhotos() {
    return records.accountsWithPublicPhotos();
}

std::vector<GalleryPhoto> StorageGallery::photosOf(const std::string& account,
                                                   bool includePrivate) {
    return records.photosOf(account, includePrivate);
}

std::optional<GalleryPhoto> StorageGallery::photo(std::int64_t id) {
    return records.photo(id);
}

std::optional<std::filesystem::path> StorageGallery::photoFile(std::int64_t id) {
    return bytes.photoFile(id);
}

std::optional<std::filesystem::path> StorageGallery::thumbnailFile(std::int64_t id) {
    std::filesystem::path path = bytes.thumbnailPath(id);
    struct stat status {};
    // lstat does not follow links, so a symbolic link at the path, like a missing file or a
    // folder, gives no thumbnail.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return path;
}

GallerySource::PasswordCheck StorageGallery::checkPassword(const std::string& account,
                                                           const std::string& password) {
    switch (credentials.checkPassword(account, password)) {
    case Credentials::Outcome::Done:
        return PasswordCheck::Right;
    case Credentials::Outcome::Mismatch:
        return PasswordCheck::Wrong;
    case Credentials::Outcome::Throttled:
        return PasswordCheck::TooManyWrong;
    // Outcomes a password check does not expect, and a failed lookup, leave the answer unknown
    // rather than wrong.
    case Credentials::Outcome::NameTaken:
    case Credentials::Outcome::LookAlike:
    case Credentials::Outcome::Failed:
        break;
    }
    return PasswordCheck::Unavailable;
}
