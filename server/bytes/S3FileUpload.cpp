/*
 * Uploads a file from disk to the store. The path overload opens the file and checks that it is a
 * regular file, then hands the descriptor to the other overload. That overload either PUTs the
 * file whole when it fits in one part, or runs a multipart upload: create, one uploadPart per
 * partSize slice, then complete, aborting on any failure. readAt is the one way bytes come from
 * the file, and the part stream uses it too; it fills a buffer the caller has already sized.
 */
#include "S3FileUpload.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

S3Answer failed(std::string error) {
    S3Answer answer;
    answer.error = std::move(error);
    return answer;
}

} // namespace

// pread keeps no file position, so each read stands on its own offset. A call cut short by a
// signal is retried. End of file (0) or an error returns false, so a file shorter than its size
// fails.
bool S3FileUpload::readAt(int descriptor, std::string& bytes, std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::pread(descriptor, bytes.data() + filled, bytes.size() - filled,
                                      static_cast<off_t>(offset + filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        filled += static_cast<std::size_t>(count);
    }
    return true;
}

// Example: asked for 4 MiB, partSize is 8 MiB; asked for 32 MiB, it is 16 MiB.
S3FileUpload::S3FileUpload(const S3Client& client, std::uint64_t partSize)
    : client(client), partSize(std::clamp(partSize, smallestPartSize, largestPartSize)) {}

S3Answer S3FileUpload::send(std::string_view bucket, std::string_view key,
                            const std::filesystem::path& file) const {
    // O_NONBLOCK: a FIFO in the file's place must not hold the upload up.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat status {};
    // fstat runs on the opened descriptor, not on the path, so the file checked is the file read.
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0)
            ::close(descriptor);
        return failed("cannot read " + file.string());
    }
    S3Answer answer = send(bucket, key, descriptor, static_cast<std::uint64_t>(status.st_size));
    ::close(descriptor);
    return answer;
}

S3Answer S3FileUpload::send(std::string_view bucket, std::string_view key, int descriptor,
                            std::uint64_t size) const {
    std::string part;
    // A file of exactly partSize bytes still goes in one PUT, and an empty file is a PUT of no
    // bytes.
    if (size <= partSize) {
        part.resize(static_cast<std::size_t>(size));
        if (!readAt(descriptor, part, 0))
            return failed("the file to upload could not be read");
        return client.putObject(bucket, key, part);
    }

    std::string uploadId;
    S3Answer answer = client.createMultipartUpload(bucket, key, uploadId);
    if (!answer.ok())
        return answer;
    std::vector<std::string> etags;
    // Example: 20 MiB in 8 MiB parts gives offsets 0, 8 and 16 MiB, parts of 8, 8 and 4 MiB,
    // numbered 1 to 3; a failed part ends the loop.
    for (std::uint64_t offset = 0; offset < size && answer.ok(); offset += partSize) {
        part.resize(static_cast<std::size_t>(std::min(partSize, size - offset)));
        if (!readAt(descriptor, part, offset)) {
            answer = failed("the file to upload could not be read");
            break;
        }
        std::string etag;
        // The part number comes from the count of ETags so far, so numbers run 1, 2, 3 with no
        // gap.
        answer = client.uploadPart(bucket, key, uploadId, static_cast<int>(etags.size() + 1), part,
                                   etag);
        etags.push_back(std::move(etag));
    }
    if (answer.ok())
        answer = client.completeMultipartUpload(bucket, key, uploadId, etags);
    // Only reached once an upload id exists, since a failed create returned above.
    if (!answer.ok()) {
        // Best effort: the sweep aborts what is left over should this fail too.
        client.abortMultipartUpload(bucket, key, uploadId);
    }
    return answer;
}
