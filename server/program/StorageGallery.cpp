/*
 * Adapts the record store, byte store and credentials to the gallery's interface, and most calls
 * pass straight through to one of them. Only the thumbnail lookup has logic of its own. It serves
 * an existing regular file; otherwise, for a JPEG record, it first asks the byte store to fetch
 * the thumbnail, then makes one from the photo's local file. Ids for which both fail go into a set
 * guarded by the mutex, so later requests for them return nothing at once.
 */
#include "StorageGallery.h"

#include <cerrno>
#include <sys/stat.h>

StorageGallery::StorageGallery(RecordStore& records, ByteStore& bytes, Credentials& credentials,
                               ThumbnailMaker makeThumbnail)
    : records(records), bytes(bytes), credentials(credentials),
      makeThumbnail(std::move(makeThumbnail)) {}

std::optional<std::vector<std::string>> StorageGallery::accountsWithPublicPhotos() {
    return records.accountsWithPublicPhotos();
}

std::optional<std::vector<GalleryPhoto>> StorageGallery::photosOf(const std::string& account,
                                                                  bool includePrivate) {
    return records.photosOf(account, includePrivate);
}

std::optional<GalleryPhoto> StorageGallery::photo(std::int64_t id) {
    return records.photo(id);
}

std::shared_ptr<PieceReader> StorageGallery::openPhoto(std::int64_t id) {
    return bytes.openPhoto(id);
}

std::optional<std::filesystem::path> StorageGallery::photoFile(std::int64_t id) {
    return bytes.photoFile(id);
}

std::optional<std::filesystem::path> StorageGallery::thumbnailFile(std::int64_t id) {
    std::filesystem::path path = bytes.thumbnailPath(id);
    struct stat status {};
    // lstat, unlike stat, does not follow a symbolic link, so a link or anything else that is not
    // a regular file at the thumbnail path is never served.
    if (::lstat(path.c_str(), &status) == 0)
        return S_ISREG(status.st_mode) ? std::optional(path) : std::nullopt;
    // Any error other than a missing file, such as a refused permission, gives nothing without
    // trying to make the thumbnail.
    if (errno != ENOENT)
        return std::nullopt;
    {
        // The lock is held only for the lookup and released before the fetch or decode, so
        // requests for other photos never wait behind one.
        std::lock_guard guard(mutex);
        if (unmade.contains(id))
            return std::nullopt;
    }
    const auto found = records.photo(id);
    if (!found || found->kind != GalleryPhoto::Kind::Jpeg)
        return std::nullopt;
    // Kept beside the photo elsewhere, and not fetched to this instance yet.
    if (bytes.fetchThumbnail(id))
        return path;
    // Made under a temporary name and renamed into place: two requests at once cost two
    // decodes at worst, and neither sees half a file.
    if (const auto photo = bytes.photoFile(id);
        photo && makeThumbnail && makeThumbnail(*photo, path))
        return path;
    // The set is emptied whole once it holds 10000 ids, which bounds its memory; each of those
    // photos then gets one more try.
    constexpr std::size_t unmadeLimit = 10000;
    std::lock_guard guard(mutex);
    if (unmade.size() >= unmadeLimit)
        unmade.clear();
    unmade.insert(id);
    return std::nullopt;
}

GallerySource::PasswordCheck StorageGallery::checkPassword(const std::string& account,
                                                           const std::string& password) {
    // Only Done, Mismatch and Throttled have a gallery meaning; every other outcome falls through
    // to Unavailable.
    switch (credentials.checkPassword(account, password)) {
    case Credentials::Outcome::Done:
        return PasswordCheck::Right;
    case Credentials::Outcome::Mismatch:
        return PasswordCheck::Wrong;
    case Credentials::Outcome::Throttled:
        return PasswordCheck::TooManyWrong;
    case Credentials::Outcome::NameTaken:
    case Credentials::Outcome::LookAlike:
    case Credentials::Outcome::Failed:
        break;
    }
    return PasswordCheck::Unavailable;
}
