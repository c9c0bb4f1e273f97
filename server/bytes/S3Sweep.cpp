#include "S3Sweep.h"

#include <vector>

S3Sweep::S3Sweep(const S3Client& client, std::string bucket, std::string prefix,
                 std::function<bool(const std::string& key)> hasRecord,
                 std::function<bool(const std::string& key)> writing, std::int64_t ageSeconds)
    : client(client), bucket(std::move(bucket)), prefix(std::move(prefix)),
      hasRecord(std::move(hasRecord)), writing(std::move(writing)), ageSeconds(ageSeconds) {}

S3Answer S3Sweep::run(std::int64_t now, Counts& counts) const {
    const std::int64_t before = now - ageSeconds;

    // The orphans are gathered first and removed after the listing, so that removing does not
    // shift the pages being listed.
    std::vector<std::string> orphans;
    std::string token;
    S3Answer answer;
    do {
        S3Client::ObjectPage page;
        answer = client.listObjects(bucket, prefix, token, page);
        if (!answer.ok())
            return answer;
        for (const auto& object : page.objects) {
            if (object.lastModified >= before)
                continue;
            std::string owner = object.key;
            if (owner.ends_with(thumbnailSuffix))
                owner.resize(owner.size() - thumbnailSuffix.size());
            if (!hasRecord(owner) && !writing(owner))
                orphans.push_back(object.key);
        }
        token = page.nextToken;
    } while (!token.empty());
    for (const auto& key : orphans) {
        answer = client.deleteObject(bucket, key);
        if (!answer.ok())
            return answer;
        ++counts.objectsRemoved;
    }

    std::vector<S3Client::PendingUpload> stale;
    std::string keyMarker;
    std::string uploadIdMarker;
    do {
        S3Client::UploadPage page;
        answer = client.listMultipartUploads(bucket, keyMarker, uploadIdMarker, page);
        if (!answer.ok())
            return answer;
        for (auto& upload : page.uploads) {
            // An upload that streams for more than the age (a large file over a slow line)
            // is still the service's: only one it no longer writes is left over.
            if (upload.key.starts_with(prefix) && upload.initiated < before && !writing(upload.key))
                stale.push_back(std::move(upload));
        }
        keyMarker = page.nextKeyMarker;
        uploadIdMarker = page.nextUploadIdMarker;
    } while (!keyMarker.empty());
    for (const auto& upload : stale) {
        answer = client.abortMultipartUpload(bucket, upload.key, upload.uploadId);
        if (!answer.ok())
            return answer;
        ++counts.uploadsAborted;
    }
    return answer;
}
