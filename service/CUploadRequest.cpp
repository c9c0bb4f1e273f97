#include "CUploadRequest.h"

#include "AccountWipe.h"
#include "FileDescriptor.h"
#include "Multipart.h"
#include "ResourceStrings.h"
#include "SettingsStore.h"
#include "StringIds.h"
#include "TextConversion.h"
#include "UploadOutcome.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <span>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

ssize_t ReadSome(int descriptor, std::span<const iovec> places) {
    ssize_t count = 0;
    do {
        count = ::readv(descriptor, places.data(), static_cast<int>(places.size()));
    } while (count < 0 && errno == EINTR);
    return count;
}

// On Linux only "/" separates folders: a backslash is part of the name.
std::string FileNameOf(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The part's Content-Type, as the service has always read it. It is the wire's own rule, not
// the program's idea of what a file is (MediaKindOf), and its bytes must not change.
std::string ContentTypeOf(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    const std::string extension = dot == std::string::npos ? fileName : fileName.substr(dot + 1);
    // Exactly "jpg": the service has always typed every other name, JPG included, as video.
    return extension == "jpg" ? "image/jpeg" : "video/" + extension;
}

bool WriteTextChunk(std::uint32_t& result, http::HttpConnection& request, const std::string& text) {
    return WriteChunk(result, request, text.data(), text.size());
}

} // namespace

CUploadRequest::CUploadRequest(std::u16string host, int port, std::u16string_view basePath,
                               RequestOptions options)
    : CServiceRequest(std::move(host), port, basePath, std::move(options)) {}

CUploadRequest::~CUploadRequest() {
    Cancel();
}

bool CUploadRequest::SetCredentials(std::string account, std::string password,
                                    std::string terminalId) {
    std::lock_guard guard(lock);
    if (listener)
        return false;
    this->account = std::move(account);
    this->password = std::move(password);
    this->terminalId = std::move(terminalId);
    return true;
}

bool CUploadRequest::Start(CUploadListener* listener) {
    if (!listener || account.empty() || password.empty() || terminalId.empty())
        return false;
    // Held across the base Start, so that the worker's Send, which takes the lock first,
    // always finds the listener attached.
    std::lock_guard guard(lock);
    if (this->listener || !CServiceRequest::Start())
        return false;
    this->listener = listener;
    return true;
}

void CUploadRequest::Cancel() {
    CServiceRequest::Cancel();
    // A worker that ended before its answer never detached the listener.
    std::lock_guard guard(lock);
    listener = nullptr;
}

bool CUploadRequest::SkipCurrentFile() {
    std::lock_guard guard(lock);
    if (!listener)
        return false;
    skip = true;
    return true;
}

std::uint32_t CUploadRequest::Send(http::HttpConnection& request) {
    std::string next;
    {
        std::lock_guard guard(lock);
        if (!listener)
            return 0;
        currentFile.clear();
        listener->NextFile(currentFile, next);
    }

    try {
        pieceBuffer = std::make_unique<FramedPieces>(pieceSize, readAheadSize / pieceSize);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    result = 0;
    currentFile = next;
    notSentReason.clear();
    if (!next.empty() && (result = request.beginRequest("Transfer-Encoding: chunked")) == 0 &&
        WriteUploadPart(request)) {
        skip = false;
        const std::string fileName = FileNameOf(currentFile);
        if (WriteFilePart(request, fileName) == FileOutcome::Partial)
            WriteSkipPart(request, fileName);
        next.clear();
        if (result == 0) {
            const std::string closing = "--" + Boundary() + "--" + std::string(CRLF);
            if (WriteTextChunk(result, request, closing) && WriteChunk(result, request, nullptr, 0))
                result = request.endRequest();
        }
    }
    pieceBuffer.reset();
    return result;
}

bool CUploadRequest::WriteUploadPart(http::HttpConnection& request) {
    // Read now, not at Start: the user may have changed it while the picture waited.
    const bool isPrivate = SettingsStore(Hive()).getPrivacy() == Private;

    std::string part = PartHeader(Boundary(), "upload");
    part.append("authentication=basic").append(CRLF);
    part.append("account=").append(account).append(CRLF);
    part.append("TerminalId=").append(terminalId).append(CRLF);
    part.append("password=").append(Base64Password(password)).append(CRLF);
    part.append("filePrivacy=").append(isPrivate ? "private" : "public").append(CRLF);
    part.append("language=en").append(CRLF);
    return WriteTextChunk(result, request, part);
}

CUploadRequest::FileOutcome CUploadRequest::WriteFilePart(http::HttpConnection& request,
                                                          const std::string& fileName) {
    // The type is taken from the encoded name, so that a line break in the extension cannot
    // end the Content-Type line either.
    const std::string header =
        PartHeader(Boundary(), "pics", fileName, ContentTypeOf(EncodeFileName(fileName)));
    if (!WriteTextChunk(result, request, header))
        return FileOutcome::Failed;

    // An unreadable file leaves the part without content; the skip part that follows tells
    // the service why.
    const FileDescriptor file = openRegularFile(currentFile);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        // errno is 0 for a file that opened but is not regular.
        notSentReason =
            errno != 0 ? Utf8ToWide(std::strerror(errno)) : LoadResString(IDS_NOT_A_REGULAR_FILE);
        return FileOutcome::Partial;
    }
    // 64-bit throughout: a video may well be larger than 4 GiB.
    const auto size = static_cast<std::uint64_t>(status.st_size);

    // The listener is only attached and detached while no worker runs, or by this worker.
    CUploadListener* const progress = listener;
    if (progress)
        progress->OnUploadProgress(fileName, 0);

    // The file is read ahead in large blocks and sent a piece at a time: the chunks and the
    // progress reports stay those of 4,096-byte pieces. The pieces are not copied again: each
    // is read into its place between its framing, and the transport sends the chunks from the
    // read-ahead buffer, adjacent ones as one block, so the buffer is only refilled once they
    // have all gone out. Send releases it only after the request has ended or failed.
    std::uint64_t sent = 0;
    std::size_t buffered = 0;
    std::size_t offset = 0;
    std::size_t index = 0;
    while (sent < size) {
        if (offset == buffered) {
            if (buffered != 0 && (result = request.flushInPlace()) != 0)
                return FileOutcome::Failed;
            // Never more than the size found at the start, so that a file still growing is
            // sent as it was and the percentages stay within 100.
            const auto wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(readAheadSize, size - sent));
            const ssize_t count = ReadSome(file.get(), pieceBuffer->places(wanted));
            if (count <= 0)
                break;
            buffered = static_cast<std::size_t>(count);
            offset = 0;
            index = 0;
        }
        const std::size_t piece = std::min(pieceSize, buffered - offset);
        if ((result = request.writeInPlace(pieceBuffer->frame(index++, piece))) != 0)
            return FileOutcome::Failed;
        offset += piece;
        sent += piece;
        if (progress)
            progress->OnUploadProgress(fileName, static_cast<std::int32_t>(sent * 100 / size));
        if (skip)
            break;
    }
    if (!WriteChunk(result, request, CRLF.data(), CRLF.size()))
        return FileOutcome::Failed;
    if (!skip && sent != size)
        notSentReason = LoadResString(IDS_FILE_SHRANK);
    return !skip && sent == size ? FileOutcome::SentWhole : FileOutcome::Partial;
}

bool CUploadRequest::WriteSkipPart(http::HttpConnection& request, const std::string& fileName) {
    std::string part = PartHeader(Boundary(), "skipinfo");
    part.append("skip=").append(EncodeFileName(fileName)).append(CRLF);
    return WriteTextChunk(result, request, part);
}

void CUploadRequest::OnResponse(const Values& values) {
    std::int32_t status = -1;
    std::u16string errorText;
    retryNo = false;
    retryAfter.reset();
    if (const auto found = values.find("statusCode"); found != values.end()) {
        status = ParseStatusCode(found->second);
        if (const auto text = values.find("errorText"); status != -1 && text != values.end())
            errorText = text->second;
        // Keys a service without them never sends: whether trying again can help.
        if (const auto again = values.find("retry"); again != values.end())
            retryNo = again->second == u"no";
        if (const auto after = values.find("retryAfter"); after != values.end())
            retryAfter = ParseRetryAfter(WideToUtf8(after->second));
    }
    // A service that did not take the whole file cannot have published it, whatever it says.
    if (status == 0 && AnsweredEarly())
        status = -1;

    if (!notSentReason.empty()) {
        // Whatever the service answered, it did not get the file: the listener keeps it.
        std::lock_guard guard(lock);
        if (listener)
            listener->OnFileNotSent(currentFile, notSentReason);
    } else if (status == 0) {
        // The listener takes the published file off its queue; the path it hands out is
        // for the next request, not this one.
        std::string scratch;
        std::lock_guard guard(lock);
        if (listener)
            listener->NextFile(currentFile, scratch);
    }
    currentFile.clear();
    {
        std::lock_guard guard(lock);
        if (listener)
            listener->OnUploadFinished(status, errorText);
        listener = nullptr;
    }

    if (status == 2)
        WipeAndTellRefusedAccount(Options(), errorText, [this] { return IsCancelled(); });
}

std::filesystem::path CUploadRequest::Hive() const {
    return Options().hive.empty() ? SettingsStore::defaultHivePath() : Options().hive;
}
