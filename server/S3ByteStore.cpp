#include "S3ByteStore.h"

#include "S3FileUpload.h"
#include "S3PieceReader.h"

#include <sodium.h>

namespace fs = std::filesystem;

namespace {

// An upload on the local disk, and the object it becomes once sent.
class S3Upload final : public ByteStore::Upload {
public:
    S3Upload(std::unique_ptr<ByteStore::Upload> file, std::string key, const S3Client& store,
             const std::string& bucket)
        : file(std::move(file)), key(std::move(key)), store(store), bucket(bucket) {}
    ~S3Upload() override {
        // Sent and not kept (the same content was stored meanwhile, or the record failed):
        // nothing will name the object. Should this fail, the sweep removes it later.
        if (sent && !kept)
            store.deleteObject(bucket, key);
    }
    S3Upload(const S3Upload&) = delete;
    S3Upload& operator=(const S3Upload&) = delete;

    bool write(std::string_view bytes) override { return file->write(bytes); }
    bool reserve(std::uint64_t bytes, std::uint64_t keepFree) override {
        return file->reserve(bytes, keepFree);
    }
    bool finish() override { return file->finish(); }
    std::uint64_t size() const override { return file->size(); }
    std::string objectKey() const override { return key; }

    bool send() {
        if (sent)
            return true;
        const auto path = FolderByteStore::fileOf(*file);
        if (!path)
            return false;
        // Marked before the answer is known: a request that failed may still have stored it.
        sent = true;
        return S3FileUpload(store).send(bucket, key, *path).ok();
    }
    bool keep() {
        kept = sent;
        return kept;
    }

private:
    std::unique_ptr<ByteStore::Upload> file;
    std::string key;
    const S3Client& store;
    const std::string& bucket;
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
    : store(settings), bucket(std::move(bucket)), records(records) {}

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
    return std::make_unique<S3Upload>(std::move(file), std::move(key), store, bucket);
}

std::unique_ptr<ByteStore::Upload> S3ByteStore::adopt(const fs::path& complete) {
    auto file = local.adopt(complete);
    std::string key = newKey();
    if (!file || key.empty())
        return nullptr;
    return std::make_unique<S3Upload>(std::move(file), std::move(key), store, bucket);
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

bool S3ByteStore::sameBytes(Upload& /*upload*/, std::int64_t id, std::string_view sha256) {
    RecordStore::PhotoObject found;
    return !sha256.empty() && records.findPhotoObject(id, found) == RecordStore::Lookup::Found &&
           found.sha256 == sha256;
}

std::optional<std::uint64_t> S3ByteStore::freeSpace() {
    return local.freeSpace();
}

S3Answer S3ByteStore::sweep(std::int64_t now, S3Sweep::Counts& counts) {
    // A record that cannot be read counts as naming the object: nothing goes on a guess.
    const S3Sweep sweeper(store, bucket, std::string(photoPrefix), [this](const std::string& key) {
        return records.findObjectKey(key) != RecordStore::Lookup::Missing;
    });
    return sweeper.run(now, counts);
}
