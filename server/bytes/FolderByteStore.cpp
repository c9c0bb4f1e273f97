#include "FolderByteStore.h"

#include "FilePieceReader.h"
#include "PrivateFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool syncFolder(const fs::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

// A regular file opened for reading; -1 otherwise. O_NONBLOCK: a FIFO put in a photo's place
// must not hold the reader up.
int openRegular(const fs::path& path, struct stat& status) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor >= 0 && (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Fills `piece` from the file unless it ends first; the bytes read, or -1 on an error.
ssize_t readFully(int descriptor, unsigned char* piece, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t count = ::read(descriptor, piece + filled, size - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return -1;
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(filled);
}

bool sameFileBytes(const fs::path& one, const fs::path& other) {
    struct stat oneStatus {};
    struct stat otherStatus {};
    const int first = openRegular(one, oneStatus);
    const int second = openRegular(other, otherStatus);
    bool same = first >= 0 && second >= 0 && oneStatus.st_size == otherStatus.st_size;
    // Photos of the same size that differ mostly do so within the first piece.
    constexpr std::size_t pieceSize = 64 * 1024;
    const auto pieces = std::make_unique<unsigned char[]>(same ? 2 * pieceSize : 0);
    while (same) {
        const ssize_t count = readFully(first, pieces.get(), pieceSize);
        same = count >= 0 && readFully(second, pieces.get() + pieceSize, pieceSize) == count &&
               std::memcmp(pieces.get(), pieces.get() + pieceSize,
                           static_cast<std::size_t>(count)) == 0;
        if (count == 0)
            break;
    }
    if (first >= 0)
        ::close(first);
    if (second >= 0)
        ::close(second);
    return same;
}

std::optional<std::uint64_t> availableIn(const fs::path& root) {
    std::error_code error;
    const fs::space_info space = fs::space(root, error);
    if (error)
        return std::nullopt;
    return space.available;
}

class FolderUpload final : public ByteStore::Upload {
public:
    FolderUpload(int descriptor, fs::path path, std::shared_ptr<FolderByteStore::SetAside> setAside,
                 bool durable)
        : descriptor(descriptor), path(std::move(path)), setAside(std::move(setAside)),
          durable(durable) {}
    ~FolderUpload() override {
        if (descriptor >= 0)
            ::close(descriptor);
        if (!kept)
            ::unlink(path.c_str());
        release(reserved);
    }
    FolderUpload(const FolderUpload&) = delete;
    FolderUpload& operator=(const FolderUpload&) = delete;

    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
            written_ += static_cast<std::uint64_t>(written);
            // Written, the bytes show in the disk's free space and are no longer set aside.
            release(std::min(reserved, static_cast<std::uint64_t>(written)));
        }
        // The file must be on disk before the upload is answered. Left to the final
        // fdatasync, a whole upload's worth of dirty pages would be written out only then,
        // while the client waits for its answer; started every few MiB, the writing goes on
        // while the rest arrives, and the fdatasync finds little left to do. This only starts
        // the writing (it does not wait for it), and a failure is no loss: fdatasync still
        // writes and reports everything.
        if (durable && written_ - startedUpTo >= writeBackEvery) {
            ::sync_file_range(descriptor, static_cast<off_t>(startedUpTo),
                              static_cast<off_t>(written_ - startedUpTo), SYNC_FILE_RANGE_WRITE);
            startedUpTo = written_;
        }
        return true;
    }
    bool reserve(std::uint64_t bytes, std::uint64_t keepFree) override {
        std::lock_guard guard(setAside->mutex);
        // Under the lock, so that two uploads starting together cannot both count the same
        // free space as theirs.
        const auto available = availableIn(setAside->root);
        if (available && *available < setAside->bytes + keepFree + bytes)
            return false;
        setAside->bytes += bytes;
        reserved += bytes;
        return true;
    }
    bool finish() override { return !durable || ::fdatasync(descriptor) == 0; }
    std::uint64_t size() const override { return written_; }
    const fs::path& file() const { return path; }

    // Takes the place of this upload's file with a complete file of the same folder's disk.
    bool replaceWith(const fs::path& complete) {
        if (::rename(complete.c_str(), path.c_str()) != 0)
            return false;
        ::close(descriptor);
        descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat status {};
        if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
            return false;
        written_ = startedUpTo = static_cast<std::uint64_t>(status.st_size);
        return true;
    }

    bool moveTo(const fs::path& target) {
        if (::rename(path.c_str(), target.c_str()) != 0)
            return false;
        kept = true;
        return true;
    }

private:
    void release(std::uint64_t bytes) {
        if (bytes == 0)
            return;
        std::lock_guard guard(setAside->mutex);
        setAside->bytes -= bytes;
        reserved -= bytes;
    }

    int descriptor;
    fs::path path;
    std::shared_ptr<FolderByteStore::SetAside> setAside;
    const bool durable;
    static constexpr std::uint64_t writeBackEvery = 8 << 20;
    // Set aside and not written yet.
    std::uint64_t reserved = 0;

    std::uint64_t written_ = 0;
    std::uint64_t startedUpTo = 0;
    bool kept = false;
};

} // namespace

bool FolderByteStore::open(const fs::path& rootFolder, std::string& error) {
    root = rootFolder;
    {
        std::lock_guard guard(setAside->mutex);
        setAside->root = root;
    }
    photos = root / "photos";
    thumbnails = root / "thumbnails";
    incoming = root / "incoming";
    if (!makePrivateFolder(photos, error) || !makePrivateFolder(thumbnails, error) ||
        !makePrivateFolder(incoming, error))
        return false;
    // Uploads that were in progress when the service last stopped can never be finished.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(incoming, ignored))
        fs::remove(entry.path(), ignored);
    return true;
}

std::unique_ptr<ByteStore::Upload> FolderByteStore::beginUpload() {
    if (sodium_init() < 0)
        return nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        randombytes_buf(random, sizeof random);
        char hex[2 * sizeof random + 1];
        sodium_bin2hex(hex, sizeof hex, random, sizeof random);
        fs::path path = incoming / (std::string(hex) + ".part");
        const int descriptor =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor >= 0)
            return std::make_unique<FolderUpload>(descriptor, std::move(path), setAside,
                                                  !passingThrough);
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

std::unique_ptr<ByteStore::Upload> FolderByteStore::adopt(const fs::path& complete) {
    auto upload = beginUpload();
    auto* file = dynamic_cast<FolderUpload*>(upload.get());
    if (!file || !file->replaceWith(complete))
        return nullptr;
    return upload;
}

bool FolderByteStore::keep(Upload& upload, std::int64_t id) {
    auto* file = dynamic_cast<FolderUpload*>(&upload);
    return file && file->moveTo(photoPath(id)) && syncFolder(photos);
}

std::optional<fs::path> FolderByteStore::fileOf(const Upload& upload) {
    const auto* file = dynamic_cast<const FolderUpload*>(&upload);
    if (!file)
        return std::nullopt;
    return file->file();
}

bool FolderByteStore::sameBytes(Upload& upload, std::int64_t id, std::string_view /*sha256*/) {
    auto* file = dynamic_cast<FolderUpload*>(&upload);
    return file && sameFileBytes(file->file(), photoPath(id));
}

fs::path FolderByteStore::photoPath(std::int64_t id) const {
    return photos / (std::to_string(id) + ".photo");
}

std::optional<fs::path> FolderByteStore::photoFile(std::int64_t id) {
    fs::path path = photoPath(id);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return path;
}

std::shared_ptr<PieceReader> FolderByteStore::openPhoto(std::int64_t id) {
    return FilePieceReader::open(photoPath(id));
}

fs::path FolderByteStore::thumbnailPath(std::int64_t id) {
    return thumbnails / (std::to_string(id) + ".thumbnail");
}

std::optional<std::uint64_t> FolderByteStore::freeSpace() {
    std::lock_guard guard(setAside->mutex);
    const auto available = availableIn(root);
    if (!available)
        return std::nullopt;
    return *available > setAside->bytes ? *available - setAside->bytes : 0;
}
