#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Where an S3-compatible store answers and who signs in to it.
struct S3Settings {
    std::string host; // a name or an address (an IPv6 one without brackets)
    std::uint16_t port = 80;
    std::string region;
    std::string accessKey;
    std::string secretKey;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // The longest a write or a read may go without progress.
    std::chrono::milliseconds progressTimeout{std::chrono::seconds(30)};
};

// How a request to the store ended: `error` is empty on success, else a sentence or the
// store's own error code.
struct S3Answer {
    unsigned status = 0; // the HTTP status; 0 when no answer was read
    std::string error;
    bool ok() const { return error.empty(); }
};

// A client of the S3 API over plain HTTP with path-style addressing (the bucket is the path's
// first segment), signing each request with Signature Version 4. Each request goes over its own
// connection, so one client may be used from several threads at once. Every wait is bounded
// and every answer is read as hostile: bodies read whole are bounded, and only the few XML
// elements needed are picked out of them.
class S3Client final {
public:
    // The longest answer body read whole (errors, listings); a longer one fails the request.
    static constexpr std::size_t answerBodyLimit = 1024 * 1024;
    // The longest header block of an answer.
    static constexpr std::size_t answerHeaderLimit = 16 * 1024;

    struct Object {
        std::string key;
        std::uint64_t size = 0;
        std::int64_t lastModified = 0; // seconds since the epoch
    };
    struct ObjectPage {
        std::vector<Object> objects;
        std::string nextToken; // empty on the last page
    };
    struct PendingUpload {
        std::string key;
        std::string uploadId;
        std::int64_t initiated = 0; // seconds since the epoch
    };
    struct UploadPage {
        std::vector<PendingUpload> uploads;
        // Where the next page starts; both empty on the last page.
        std::string nextKeyMarker;
        std::string nextUploadIdMarker;
    };

    // An object's bytes, read as they arrive over the connection of their request.
    class Reader {
    public:
        virtual ~Reader() = default;
        // Reads up to buffer.size() bytes; 0 once every byte has been read, nothing when the
        // connection failed or stalled.
        virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;
    };

    explicit S3Client(S3Settings settings);

    S3Answer createBucket(std::string_view bucket) const;
    S3Answer deleteBucket(std::string_view bucket) const;

    S3Answer putObject(std::string_view bucket, std::string_view key, std::string_view bytes) const;
    S3Answer headObject(std::string_view bucket, std::string_view key, std::uint64_t& size) const;
    // The bytes [offset, offset + length) of an object, passed through as a Range; without a
    // length, from offset to the end. Fails unless the store answers with exactly those bytes.
    S3Answer openObject(std::string_view bucket, std::string_view key, std::uint64_t offset,
                        std::optional<std::uint64_t> length, std::unique_ptr<Reader>& reader) const;
    S3Answer deleteObject(std::string_view bucket, std::string_view key) const;

    S3Answer createMultipartUpload(std::string_view bucket, std::string_view key,
                                   std::string& uploadId) const;
    // Part numbers run from 1; `etag` is what completing the upload needs of the part.
    S3Answer uploadPart(std::string_view bucket, std::string_view key, std::string_view uploadId,
                        int partNumber, std::string_view bytes, std::string& etag) const;
    // The parts' ETags in part order, the first being part 1.
    S3Answer completeMultipartUpload(std::string_view bucket, std::string_view key,
                                     std::string_view uploadId,
                                     const std::vector<std::string>& etags) const;
    S3Answer abortMultipartUpload(std::string_view bucket, std::string_view key,
                                  std::string_view uploadId) const;

    // One page of at most maxKeys objects whose keys start with `prefix`, from `token` (empty:
    // the first page).
    S3Answer listObjects(std::string_view bucket, std::string_view prefix, std::string_view token,
                         ObjectPage& page, int maxKeys = 1000) const;
    // One page of the multipart uploads begun and neither completed nor aborted.
    S3Answer listMultipartUploads(std::string_view bucket, std::string_view keyMarker,
                                  std::string_view uploadIdMarker, UploadPage& page) const;

    // Whether a request body of `size` bytes to `host` is signed (its SHA-256 in the
    // signature), rather than sent as UNSIGNED-PAYLOAD. A large body to a store on this machine
    // is not: nothing on the way could alter it, and its SHA-256 would cost as much processor
    // time as everything else the upload does. Anywhere else the signature is what guards the
    // bytes on a plain HTTP link, and every body is signed.
    static bool signsBody(std::string_view host, std::size_t size);

private:
    struct Request;
    struct Exchange;
    class ExchangeReader;
    S3Answer send(Request& request, std::string* body,
                  std::unique_ptr<Exchange>* keepOpen = nullptr) const;

    S3Settings settings;
};
