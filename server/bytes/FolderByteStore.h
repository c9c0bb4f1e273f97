#pragma once

#include "ByteStore.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

// The bytes as files in the data folder: photos/ holds photo N as "N.photo", thumbnails/ its
// thumbnail as "N.thumbnail", incoming/ the uploads in progress. The names are the service's
// own, never the client's, and end in none of the extensions a picture watcher looks for.
class FolderByteStore final : public ByteStore {
public:
    // Creates the three folders (0700) under root and removes uploads left from a previous
    // run. False, with a reason, when the folders cannot be made.
    bool open(const std::filesystem::path& root, std::string& error);

    std::unique_ptr<Upload> beginUpload() override;
    std::unique_ptr<Upload> adopt(const std::filesystem::path& complete) override;
    bool keep(Upload& upload, std::int64_t id) override;
    std::optional<std::filesystem::path> photoFile(std::int64_t id) override;
    std::shared_ptr<PieceReader> openPhoto(std::int64_t id) override;
    std::filesystem::path thumbnailPath(std::int64_t id) override;
    bool sameBytes(Upload& upload, std::int64_t id, std::string_view sha256) override;
    std::optional<std::uint64_t> freeSpace() override;

    // The uploads only pass through this folder on their way to a store elsewhere, which
    // keeps them: they are not made durable here, and their bytes mostly never reach the disk.
    void passUploadsThrough() { passingThrough = true; }

    const std::filesystem::path& incomingFolder() const { return incoming; }
    // The file an upload of this store is written to, until it is kept; nothing for another
    // store's upload.
    static std::optional<std::filesystem::path> fileOf(const Upload& upload);

    // What the uploads in progress have set aside and not written yet, shared with them.
    struct SetAside {
        std::mutex mutex;
        std::filesystem::path root;
        std::uint64_t bytes = 0;
    };

private:
    std::filesystem::path photoPath(std::int64_t id) const;

    std::filesystem::path root;
    std::filesystem::path photos;
    std::filesystem::path thumbnails;
    std::filesystem::path incoming;
    std::shared_ptr<SetAside> setAside = std::make_shared<SetAside>();
    bool passingThrough = false;
};
