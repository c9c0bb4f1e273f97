#pragma once

#include "PieceReader.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the gallery needs from the service's storage. The storage side implements it over its
// account and photo records and its photo bytes; the gallery never touches files or SQL itself.
struct GalleryPhoto {
    std::int64_t id = 0;  // stable, never reused; appears in URLs
    std::string account;  // the owner's account name, UTF-8 as the client sent it
    std::string fileName; // the client's file name, UTF-8 as sent (hostile: escape it)
    bool isPublic = false;
    enum class Kind { Jpeg, Mp4, ThreeGp, Avi, Other } kind = Kind::Other; // by content
    std::uint64_t size = 0;
    std::int64_t uploadedAt = 0; // seconds since the epoch
    std::string mimeType;        // what the picture is served as
};

// The media type a photo of this kind is served as. Taken from the kind, which comes from the
// file's content, never from what a client said: a stored file can never be served as HTML.
inline std::string_view mimeTypeOf(GalleryPhoto::Kind kind) {
    switch (kind) {
    case GalleryPhoto::Kind::Jpeg:
        return "image/jpeg";
    case GalleryPhoto::Kind::Mp4:
        return "video/mp4";
    case GalleryPhoto::Kind::ThreeGp:
        return "video/3gpp";
    case GalleryPhoto::Kind::Avi:
        return "video/x-msvideo";
    case GalleryPhoto::Kind::Other:
        break;
    }
    return "application/octet-stream";
}

class GallerySource {
public:
    virtual ~GallerySource() = default;

    // Accounts with at least one public photo, in name order; nothing when the records cannot
    // be read just now.
    virtual std::optional<std::vector<std::string>> accountsWithPublicPhotos() = 0;
    // The account's photos, newest first; private ones only when includePrivate is set.
    // Nothing when the records cannot be read just now.
    virtual std::optional<std::vector<GalleryPhoto>> photosOf(const std::string& account,
                                                              bool includePrivate) = 0;
    virtual std::optional<GalleryPhoto> photo(std::int64_t id) = 0;
    // The photo's bytes, wherever the service keeps them; nothing when they cannot be read.
    virtual std::shared_ptr<PieceReader> openPhoto(std::int64_t id) = 0;
    // A full path inside the data folder; nothing when the file is not there.
    virtual std::optional<std::filesystem::path> thumbnailFile(std::int64_t id) = 0;
    enum class PasswordCheck {
        Right,
        Wrong,        // or no such account
        TooManyWrong, // guesses for the account are being held back; try again later
        Unavailable,  // the service's own trouble
    };
    // The same check as the exchanges use.
    virtual PasswordCheck checkPassword(const std::string& account,
                                        const std::string& password) = 0;
};
