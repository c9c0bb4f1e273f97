#include "S3ByteStore.h"

#include "S3FileUpload.h"
#include "S3PartStream.h"
#include "S3PieceReader.h"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An upload on the local disk, and the object it becomes once sent. Once it holds a whole
// part, its parts go to the store as they arrive, where the store has a stream to spare;
// otherwise the whole file goes once it is finished.
class S3Upload final : public ByteStore::Upload {
public:
    S3Upload(std::unique_ptr<ByteStore::Upload> file, std::string key, const S3Client& store,
             const std::string& bucket, std::shared_ptr<S3PartStream::Streams> streams,
             std::shared_ptr<S3ByteStore::Writing> writing)
        : file(std::move(file)), key(std::move(key)), store(store), bucket(bucket),
          streams(std::move(streams)), writing(std::move(writing)) {
        std::lock_guard guard(this->writing->mutex);
        this->writing->keys.insert(this->key);
    }
    ~S3Upload() override {
        // Sent and not kept (the same content was stored meanwhile, or the record failed):
        // nothing will name the object. Should this fail, the sweep removes it later.
        if (sent && !kept)
            store.deleteObject(bucket, key);
        std::lock_guard guard(writing->mutex);
        writing->keys.erase(writing->keys.find(key));
    }
    S3Upload(const S3Upload&) = delete;
    S3Upload& operator=(const S3Upload&) = delete;

    bool write(std::string_view bytes) override {
        if (!file->write(bytes))
            return false;
        const std::uint64_t size = file->size();
        if (stream)
            stream->grew(size);
        else if (size >= S3ByteStore::partSize && streams)
            startStreaming();
        return true;
    }
    bool reserve(std::uint64_t bytes, std::uint64_t keepFree) override {
        return file->reserve(bytes, keepFree);
    }
    bool finish() override { return file->finish(); }
    std::uint64_t size() const override { return file->size(); }
    std::string objectKey() const override { return key; }
    const ByteStore::Upload& localFile() const { return *file; }

    bool send() {
        if (sent)
            return true;
        const auto path = FolderByteStore::fileOf(*file);
        if (!path)
            return false;
        // Marked before the answer is known: a request that failed may still have stored it.
        sent = true;
        if (stream)
            return stream->finish(file->size()).ok();
        return S3FileUpload(store, S3ByteStore::partSize).send(bucket, key, *path).ok();
    }
    bool keep() {
        kept = sent;
        return kept;
    }

private:
    void startStreaming() {
        const auto path = FolderByteStore::fileOf(*file);
        if (path)
            stream = S3PartStream::start(store, bucket, key, *path, S3ByteStore::partSize, streams);
        if (stream)
            stream->grew(file->size());
    }

    std::unique_ptr<ByteStore::Upload> file;
    std::string key;
    const S3Client& store;
    const std::string& bucket;
    // Where the parts go as they arrive; none for an upload adopted whole.
    std::shared_ptr<S3PartStream::Streams> streams;
    std::unique_ptr<S3PartStream> stream;
    // Where this upload's key is held while it lives, so that the sweep leaves its object and
    // its multipart upload alone however long it takes.
    std::shared_ptr<S3ByteStore::Writing> writing;
    bool sent = false;
    bool kept = false;
};

// "photos/" and 128 random bits in hex; empty when no random bits can be had.
std::string newKey() {
    if (sodium_init() < 0)
        return {};
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    return std::string(S3ByteStore::photoPrefix) + hex;
}

} // namespace

S3ByteStore::S3ByteStore(const S3Settings& settings, std::string bucket, RecordStore& records)
    : store(settings), bucket(std::move(bucket)), records(records) {
    local.passUploadsThrough();
}

S3ByteStore::~S3ByteStore() {
    // The streams of uploads dropped meanwhile may still be aborting theirs with the client.
    streams->waitForAll();
}

bool S3ByteStore::open(const fs::path& root, std::string& error) {
    if (!local.open(root, error))
        return false;
    S3Client::ObjectPage page;
    const S3Answer answer = store.listObjects(bucket, photoPrefix, {}, page, 1);
    if (!answer.ok()) {
        error = "cannot read the bucket " + bucket + ": " + answer.error;
        return false;
    }
    return true;
}

std::unique_ptr<ByteStore::Upload> S3ByteStore::beginUpload() {
    auto file = local.beginUpload();
    std::string key = newKey();
    if (!file || key.empty())
        return nullptr;
    return std::make_unique<S3Upload>(std::move(file), std::move(key), store, bucket, streams,
                                      writing);
}

std::unique_ptr<ByteStore::Upload> S3ByteStore::adopt(const fs::path& complete) {
    auto file = local.adopt(complete);
    std::string key = newKey();
    if (!file || key.empty())
        return nullptr;
    return std::make_unique<S3Upload>(std::move(file), std::move(key), store, bucket, nullptr,
                                      writing);
}

bool S3ByteStore::send(Upload& upload) {
    auto* object = dynamic_cast<S3Upload*>(&upload);
    return object && object->send();
}

bool S3ByteStore::keep(Upload& upload, std::int64_t /*id*/) {
    // The record that names the object is being made; the object is already there.
    auto* object = dynamic_cast<S3Upload*>(&upload);
    return object && object->keep();
}

std::optional<fs::path> S3ByteStore::photoFile(std::int64_t /*id*/) {
    return std::nullopt;
}

std::shared_ptr<PieceReader> S3ByteStore::openPhoto(std::int64_t id) {
    RecordStore::PhotoObject found;
    if (records.findPhotoObject(id, found) != RecordStore::Lookup::Found ||
        !found.objectKey.starts_with(photoPrefix))
        return nullptr;
    return S3PieceReader::open(store, bucket, found.objectKey);
}

fs::path S3ByteStore::thumbnailPath(std::int64_t id) {
    return local.thumbnailPath(id);
}

std::optional<fs::path> S3ByteStore::uploadFile(const Upload& upload) {
    const auto* object = dynamic_cast<const S3Upload*>(&upload);
    if (!object)
        return std::nullopt;
    return FolderByteStore::fileOf(object->localFile());
}

std::string S3ByteStore::thumbnailKey(std::int64_t id) {
    RecordStore::PhotoObject found;
    if (records.findPhotoObject(id, found) != RecordStore::Lookup::Found ||
        !found.objectKey.starts_with(photoPrefix))
        return {};
    return std::string(thumbnailPrefix) + found.objectKey.substr(photoPrefix.size());
}

bool S3ByteStore::keepThumbnail(std::int64_t id) {
    const std::string key = thumbnailKey(id);
    return !key.empty() && S3FileUpload(store).send(bucket, key, thumbnailPath(id)).ok();
}

bool S3ByteStore::fetchThumbnail(std::int64_t id) {
    const std::string key = thumbnailKey(id);
    if (key.empty())
        return false;
    const auto reader = S3PieceReader::open(store, bucket, key);
    if (!reader || reader->size() > thumbnailLimit)
        return false;
    std::string bytes(static_cast<std::size_t>(reader->size()), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto count = reader->read(filled, {bytes.data() + filled, bytes.size() - filled});
        if (!count || *count == 0)
            return false;
        filled += *count;
    }
    // Written under a name of its own and renamed into place: two requests at once fetch it
    // twice at worst, and neither sees half a file.
    const fs::path path = thumbnailPath(id);
    const fs::path part = path.string() + "." + std::to_string(::gettid()) + ".part";
    const int descriptor =
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return false;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(descriptor, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    const bool closed = ::close(descriptor) == 0;
    if (!rest.empty() || !closed || ::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

bool S3ByteStore::sameBytes(Upload& /*upload*/, std::int64_t id, std::string_view sha256) {
    RecordStore::PhotoObject found;
    return !sha256.empty() && records.findPhotoObject(id, found) == RecordStore::Lookup::Found &&
           found.sha256 == sha256;
}

std::optional<std::uint64_t> S3ByteStore::freeSpace() {
    return local.freeSpace();
}

S3Answer S3ByteStore::sweep(std::int64_t now, S3Sweep::Counts& counts) {
    const auto isWriting = [held = writing](const std::string& key) {
        std::lock_guard guard(held->mutex);
        return held->keys.contains(key);
    };
    // A record that cannot be read counts as naming the object: nothing goes on a guess.
    const S3Sweep photos(
        store, bucket, std::string(photoPrefix),
        [this](const std::string& key) {
            return records.findObjectKey(key) != RecordStore::Lookup::Missing;
        },
        isWriting);
    S3Answer answer = photos.run(now, counts);
    if (!answer.ok())
        return answer;
    const auto photoOf = [](const std::string& key) {
        return std::string(photoPrefix) + key.substr(thumbnailPrefix.size());
    };
    const S3Sweep thumbnails(
        store, bucket, std::string(thumbnailPrefix),
        [this, photoOf](const std::string& key) {
            return records.findObjectKey(photoOf(key)) != RecordStore::Lookup::Missing;
        },
        [isWriting, photoOf](const std::string& key) { return isWriting(photoOf(key)); });
    return thumbnails.run(now, counts);
}
