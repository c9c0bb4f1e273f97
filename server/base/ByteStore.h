#pragma once

#include "PieceReader.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Where the photos' bytes live. A photo arrives into a temporary upload, which is either kept
// under the photo's record id or dropped (and removed) with the upload object.
class ByteStore {
public:
    class Upload {
    public:
        virtual ~Upload() = default;
        virtual bool write(std::string_view bytes) = 0;
        // Sets `bytes` more aside for this upload, which the bytes it writes then draw on.
        // False, setting nothing aside, when that would leave less than keepFree of the disk's
        // free space once what other uploads have set aside is taken off; true when the free
        // space cannot be told.
        virtual bool reserve(std::uint64_t bytes, std::uint64_t keepFree) = 0;
        // Makes everything written durable; false when it could not.
        virtual bool finish() = 0;
        virtual std::uint64_t size() const = 0;
        // The name the store keeps the bytes under, made by the store (never from the client);
        // empty where the photo's id names them.
        virtual std::string objectKey() const { return {}; }
    };

    virtual ~ByteStore() = default;

    // Nothing when no temporary file can be made.
    virtual std::unique_ptr<Upload> beginUpload() = 0;
    // An upload made of a complete file elsewhere in the data folder, which moves into it;
    // nothing when it cannot.
    virtual std::unique_ptr<Upload> adopt(const std::filesystem::path& complete) = 0;
    // Puts a finished upload's bytes where they are kept, ahead of its record, where that
    // takes long (a store elsewhere on the network), so that no record waits on it. Bytes sent
    // and then not kept are removed with the upload.
    virtual bool send(Upload& /*upload*/) { return true; }
    // Whether a stored photo is told the same as an upload by their SHA-256 alone: where
    // reading a stored photo's bytes back would cost too much.
    virtual bool comparesDigests() const { return false; }
    // Moves a finished upload into place as the bytes of photo `id`.
    virtual bool keep(Upload& upload, std::int64_t id) = 0;
    virtual std::optional<std::filesystem::path> photoFile(std::int64_t id) = 0;
    // Photo `id`'s bytes for the gallery, read piece by piece; nothing when they cannot be.
    virtual std::shared_ptr<PieceReader> openPhoto(std::int64_t id) = 0;
    // Where photo `id`'s thumbnail belongs, whether or not it has been made.
    virtual std::filesystem::path thumbnailPath(std::int64_t id) = 0;
    // The local file a finished upload's bytes are in, while the upload lasts, where the store
    // keeps them elsewhere once kept; nothing otherwise.
    virtual std::optional<std::filesystem::path> uploadFile(const Upload& /*upload*/) {
        return std::nullopt;
    }
    // Puts the thumbnail made at thumbnailPath(id) beside photo `id`'s bytes, where those are
    // kept elsewhere; false when it cannot.
    virtual bool keepThumbnail(std::int64_t /*id*/) { return true; }
    // Fetches photo `id`'s thumbnail from beside its bytes into thumbnailPath(id), where those
    // are kept elsewhere; false when there is none.
    virtual bool fetchThumbnail(std::int64_t /*id*/) { return false; }
    // Whether photo `id` holds the same bytes as a finished upload whose SHA-256 is `sha256`
    // (empty when not known); false when either cannot be read. Photos that differ are told
    // apart at their first differing piece, or by their digests where the store compares those.
    virtual bool sameBytes(Upload& upload, std::int64_t id, std::string_view sha256) = 0;
    // Bytes still free for the store, less what the uploads in progress have set aside and not
    // written yet; nothing when that cannot be told.
    virtual std::optional<std::uint64_t> freeSpace() = 0;
};
