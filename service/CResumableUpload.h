#pragma once

#include "HttpConnection.h"
#include "RequestOptions.h"
#include "UploadOutcome.h"
#include "UploadUrl.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

// What a resumable upload tells its owner. All of them are called on the upload's worker.
class CResumableUploadListener {
public:
    virtual ~CResumableUploadListener() = default;

    // The service made a new upload for the file: url is its whole address, for the owner to
    // keep with the picture and hand to a later try (SetResume), which goes on from there.
    virtual void OnUploadCreated(const std::string& url) = 0;
    // A piece got through: the service now holds `offset` bytes of the file's `length`. The
    // owner keeps the offset with the address, and may start its retry wait short again.
    virtual void OnPieceSent(std::uint64_t offset, std::uint64_t length) = 0;
    // Percent of the whole file the service holds or is being sent; fileName is the UTF-8
    // name without folders.
    virtual void OnUploadProgress(const std::string& fileName, std::int32_t percent) = 0;
    // The file is being read through for its digest before anything is sent: percent of it
    // read so far, after each piece.
    virtual void OnPreparing(const std::string& fileName, std::int32_t percent) {
        static_cast<void>(fileName);
        static_cast<void>(percent);
    }
    // The upload kept from an earlier try is no longer known to the service (removed,
    // expired, or at another address than the service's now): the owner forgets its address.
    // A new upload follows at once, told through OnUploadCreated.
    virtual void OnUploadGone() = 0;
    // The file could not be sent as it was when the try began (it could not be opened, it is
    // not a regular file, it changed size): reason says why, for the user. Called before
    // OnUploadFinished, whose status is then -1. The file stays the owner's to try again.
    virtual void OnFileNotSent(const std::string& path, const std::u16string& reason) {
        static_cast<void>(path);
        static_cast<void>(reason);
    }
    // The try ended. status: 0 when the service has stored the whole file (or held the same
    // bytes already); -1 when no usable answer came (Result() says why: the owner tries again
    // later from the address it kept); 2 when the service refused the account (403), as the
    // multipart exchange says it: the account is then wiped from the hive and the options'
    // accountRejected is called after this; otherwise the HTTP status with which the service
    // refused it (413, 460, 422, ...). errorText is a sentence for the user: the service's own
    // when it sent one, else the program's.
    virtual void OnUploadFinished(std::int32_t status, const std::u16string& errorText) = 0;
};

// Publishes one file through the service's resumable uploads (tus 1.0.0 with its creation
// extension, and its checksum and termination extensions where the service offers them) at
// "{basePath}/files/". Each request is an exchange of its own; the account goes with every one
// of them in request headers, never in an address, and never to an address on another host.
//
// The owner's thread creates, starts, cancels and destroys the upload. Probe and Terminate
// run on the thread that calls them and block until their answer (at most the connection's
// time-outs), so they belong on a thread that may wait; Start runs the upload on a worker of
// its own. Cancel, from any other thread, interrupts whichever of them is running at once.
class CResumableUpload final {
public:
    // What the service offers at "{basePath}/files/".
    struct Offer {
        bool offered = false;
        // Upload-Checksum may go with each piece, with this algorithm ("crc32c", "sha256" or
        // "sha1", the first offered of them; empty when the checksum extension is not offered
        // with one of them).
        std::string checksumAlgorithm;
        bool termination = false;
        std::optional<std::uint64_t> maximumSize;
    };

    // The size of each piece sent.
    static constexpr std::size_t pieceSize = std::size_t{8} << 20;
    // Files of this size and more go through resumable uploads where the service offers them.
    static constexpr std::uint64_t threshold = pieceSize;

    CResumableUpload(std::u16string host, int port, std::u16string_view basePath,
                     RequestOptions options = {});
    // For a program given the service's whole address ("http://host:port/base"); nothing when
    // it cannot be read.
    static std::unique_ptr<CResumableUpload> ForUrl(std::string_view serviceUrl,
                                                    RequestOptions options = {});
    ~CResumableUpload();

    CResumableUpload(const CResumableUpload&) = delete;
    CResumableUpload& operator=(const CResumableUpload&) = delete;

    // Refused (false) while an upload runs.
    bool SetCredentials(std::string account, std::string password, std::string terminalId);
    // The privacy the upload is made with; when not set, it is read from the hive as the upload
    // starts, as the multipart upload does.
    bool SetPrivacy(bool isPublic);
    // The file, and what the service offers (from Probe). Refused while an upload runs.
    bool SetFile(std::string path, Offer offer);
    // An upload made by an earlier try (its address from OnUploadCreated), to go on with; an
    // empty url makes a new one.
    bool SetResume(std::string url);

    // OPTIONS: whether, and how, the service offers resumable uploads. Any failure, or an
    // answer without "Tus-Resumable: 1.0.0" and the creation extension, is "not offered".
    Offer Probe();
    // DELETE of an upload made earlier, when the offer (SetFile's) includes termination:
    // true when the service no longer holds it. Nothing is sent, and false returned, when the
    // service does not offer termination or the address is not the service's.
    bool Terminate(const std::string& url);

    // Starts the worker; false when the credentials or the file are missing, the offer says
    // not offered, a worker is still held (one that has finished is cancelled first, which
    // then only waits for it), or the thread cannot be made. The listener must outlive the
    // upload, or its Cancel.
    bool Start(CResumableUploadListener* listener);
    // Interrupts whatever runs (Start's worker, Probe, Terminate) and waits for the worker.
    // A worker stopped this way tells its listener nothing more.
    void Cancel();

    // The transport outcome of the last exchange (0 or an http::Error); read it on the worker,
    // or on the owner's thread once the upload has finished or been cancelled.
    std::uint32_t Result() const { return result; }
    // The HTTP status of the last answer, 0 when none came. Read it like Result.
    unsigned HttpStatus() const { return httpStatus; }
    // The service said that trying this file again cannot help (it is larger than the
    // service takes, or a piece was refused as a whole twice). Read it like Result.
    bool RefusedForGood() const { return refusedForGood; }
    // The wait the service asked for with its refusal (Retry-After on 429, 503 or 507).
    std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter; }
    // The service's certificate over TLS, once a handshake got that far. Read it like Result.
    const http::CertificateDetails& Certificate() const { return certificate; }

private:
    struct Answer;
    struct Exchange;
    // Bytes of an open file, sent as a request's body.
    struct FilePart {
        int descriptor = -1;
        std::uint64_t offset = 0;
        std::size_t size = 0;
    };
    enum class Step { Done, Failed, Gone, StartAgain };

    void Run();
    // One request on a fresh connection: method and path with the protocol's and the
    // account's headers plus `extra`, and `body` (sent in slices, each reported to
    // `onSent`), then the status, the headers wanted and a bounded body.
    Answer Send(http::Method method, const std::string& path, const std::vector<std::string>& extra,
                std::span<const std::byte> body = {},
                const std::function<void(std::size_t)>& onSent = {},
                const FilePart* part = nullptr);
    // The same with the body read from the file as it goes out.
    Answer Send(http::Method method, const std::string& path, const std::vector<std::string>& extra,
                FilePart part, const std::function<void(std::size_t)>& onSent);
    // The checksum made before the creation for the piece at `offset`; empty when none was.
    std::string KnownChecksum(std::uint64_t offset) const;
    std::vector<std::string> AccountHeaders() const;

    Step Create(std::uint64_t length, std::uint64_t& offset);
    Step FindOffset(std::uint64_t length, std::uint64_t& offset);
    Step SendPieces(std::uint64_t length, std::uint64_t& offset);
    bool ReadSha256(std::uint64_t length);
    void Finish(std::int32_t status, const std::u16string& errorText);
    void FinishRefused(const Answer& answer, TusStep step);
    void FinishInvalid(const std::u16string& why);
    void NotSent(const std::u16string& reason);
    void ReportProgress(std::uint64_t held, std::uint64_t length);
    bool IsPublic() const;
    // Calls the listener unless the upload was cancelled.
    template <class Call> void Tell(Call call);

    UploadUrl service;
    std::string collection;
    RequestOptions options;

    std::string account;
    std::string password;
    std::string terminalId;
    std::optional<bool> privacy;
    std::string path;
    Offer offer;
    std::string resumeUrl;

    // Set while a worker runs; the worker alone calls it.
    CResumableUploadListener* listener = nullptr;
    std::thread thread;
    std::atomic<bool> running = false;

    std::atomic<bool> cancelled = false;
    // The connection in use, for Cancel to interrupt; replaced under the lock.
    std::mutex lock;
    std::unique_ptr<http::HttpConnection> current;
    // When the last answer came, on the worker; a connection idle longer is not used again.
    std::chrono::steady_clock::time_point lastAnswer;
    static constexpr std::chrono::milliseconds reuseWindow{1000};

    // The worker's state for the file being sent.
    int file = -1;
    std::string fileName;
    std::string sha256Hex;
    // Raw checksums of the file's pieces (those starting at multiples of pieceSize) with the
    // offer's algorithm, made along with sha256Hex; empty when not made.
    std::vector<std::string> pieceChecksums;
    std::string uploadPath;
    std::unique_ptr<std::byte[]> piece;
    // The next piece, read while one goes out; null for a file of one piece.
    std::unique_ptr<std::byte[]> ahead;

    std::uint32_t result = 0;
    unsigned httpStatus = 0;
    bool refusedForGood = false;
    std::optional<std::chrono::seconds> retryAfter;
    // A piece was refused as a whole in this try, and the upload started again for it.
    bool pieceRefused = false;
    http::CertificateDetails certificate;
};
