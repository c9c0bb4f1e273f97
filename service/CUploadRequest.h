#pragma once

#include "CServiceRequest.h"
#include "CUploadListener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class FramedPieces;

// Publishes one photo or video: the account data in an "upload" part, then the file in a
// "pics" part, streamed in chunks of 4,096 bytes, in a chunked multipart body.
class CUploadRequest final : public CServiceRequest {
public:
    static constexpr std::size_t pieceSize = 4096;
    // How much of the file one read takes; it is still sent piece by piece. Of 128 KiB to
    // 1 MiB, half a mebibyte sent a large file fastest, pinned or not, with the least CPU time.
    static constexpr std::size_t readAheadSize = 128 * pieceSize;

    CUploadRequest(std::u16string host, int port, std::u16string_view basePath,
                   RequestOptions options = {});
    ~CUploadRequest() override;

    // Refused (false) while an upload runs.
    bool SetCredentials(std::string account, std::string password, std::string terminalId);
    // The listener must outlive the request, or at least its Cancel.
    bool Start(CUploadListener* listener);
    // Also detaches the listener of a worker that was stopped before its answer.
    void Cancel() override;
    // Ends the current file after the piece in hand; false when no upload runs.
    bool SkipCurrentFile();

    // What the service said of trying the picture again (retry=no, retryAfter=SECONDS) in its
    // last answer; read once the upload has finished.
    bool RetryNo() const { return retryNo; }
    std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter; }

protected:
    std::uint32_t Send(http::HttpConnection& request) override;
    void OnResponse(const Values& values) override;

private:
    enum class FileOutcome { SentWhole, Partial, Failed };

    bool WriteUploadPart(http::HttpConnection& request);
    FileOutcome WriteFilePart(http::HttpConnection& request, const std::string& fileName);
    bool WriteSkipPart(http::HttpConnection& request, const std::string& fileName);
    std::filesystem::path Hive() const;

    std::string account;
    std::string password;
    std::string terminalId;
    CUploadListener* listener = nullptr; // guarded by lock
    // The read-ahead buffer, with room for each piece's chunk framing around it.
    std::unique_ptr<FramedPieces> pieceBuffer;
    std::atomic<bool> skip = false;
    std::string currentFile;
    // Why the current file did not go out whole, when it was not the owner's skip; empty when
    // it did.
    std::u16string notSentReason;
    bool retryNo = false;
    std::optional<std::chrono::seconds> retryAfter;
    std::mutex lock;
};
