#pragma once

#include "CResumableUpload.h"
#include "CUploadListener.h"
#include "CUploadRequest.h"
#include "ResumableSend.h"
#include "UploadOutcome.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace publishing {

// What a file looked like: a write since shows in its size or modification time.
struct FileState {
    std::int64_t size = -1;
    std::int64_t modifiedNs = -1;
    bool operator==(const FileState&) const = default;
};

// Where an upload of a large file in pieces stands: the service's address of it (empty for none
// yet), the bytes of it the service confirmed last, and the file as it was when the upload was
// made, which the upload is for alone.
struct Resume {
    std::string url;
    std::int64_t offset = 0;
    FileState file;
};

// One picture's upload, whichever way it goes: the usual exchange, or the service's resumable
// uploads in pieces. The picture is handed over when the session is made; the upload's worker
// reports to the session alone, which keeps what its end means for the picture until the
// owner's thread reads it. Nothing here touches the queue: the owner settles the picture once
// the end has reached its own thread.
//
// The owner's thread makes, starts, cancels and reads the session; the handlers are called on
// the upload's worker, and hand over to the owner's thread (a post through its event loop).
class UploadSession final : public CUploadListener, public CResumableUploadListener {
public:
    struct Picture {
        std::u16string path;
        std::int64_t sequence = 0;
        // Where an earlier try in pieces left it, for the file as it is now; a usual exchange
        // ignores it.
        Resume resume;
    };
    // What the upload shows while it runs: percent of the file sent, or, before a resumable
    // upload sends anything, percent of it read through for its digest.
    struct Progress {
        std::string fileName;
        std::int32_t percent = -1;
        bool preparing = false;
        bool operator==(const Progress&) const = default;
    };
    struct End {
        // The status the upload ended with (-1: no usable answer) and the sentence for the user.
        std::int32_t status = -1;
        std::u16string errorText;
        UploadVerdict verdict;
        // The service holds the picture whole: it leaves the queue.
        bool settled = false;
        // The file could not be read as it was, for this reason: it waits behind the others.
        bool notSent = false;
        std::u16string notSentReason;
        // Bytes got through in this try: the retry wait starts short again.
        bool bytesThrough = false;
        // Where its upload in pieces stands now.
        Resume resume;
        // The service offers no resumable uploads: nothing was sent, and the picture goes the
        // usual way in its turn. No fault of anyone's.
        bool declined = false;
    };
    struct Handlers {
        // Something new to show: TakeProgress has it. Not called again until it is taken.
        std::function<void()> progressed;
        // The upload has ended: Ended() says how. Called once, as the worker's last act but
        // for the account wipe that follows a refused account.
        std::function<void(const End&)> ended;
        // Where the upload in pieces stands changed, to be written down with the picture at
        // once so that a restart goes on from there; an empty url forgets it.
        std::function<void(std::int64_t sequence, const Resume&)> resumed;
    };

    UploadSession(Picture picture, Handlers handlers);
    // Cancels, and waits for the worker.
    ~UploadSession() override;
    UploadSession(const UploadSession&) = delete;
    UploadSession& operator=(const UploadSession&) = delete;

    // Sends the picture through the usual exchange; false when the worker could not start.
    bool Start(std::unique_ptr<CUploadRequest> request);
    // Sends it in pieces; false when the thread could not be made.
    bool Start(std::unique_ptr<ResumableSend> send);

    // Stops the worker and waits for it: no handler is called after it.
    void Cancel();
    // The user took the picture off while it goes the usual way: the rest of the file is not
    // sent, and the exchange ends as the service answers it.
    void SkipFile();
    // The file was written while it was sent, and is now as now says: when that is not what its
    // upload in pieces was made for, the upload holds other bytes, so its address is forgotten
    // and never written down again by a piece that gets through late.
    void FileWritten(const FileState& now);

    const Picture& Handed() const { return picture; }
    bool InPieces() const { return send != nullptr; }
    // How the upload ended; nothing while it runs, or when it was cancelled first.
    std::optional<End> Ended() const;
    // The progress not taken yet.
    std::optional<Progress> TakeProgress();
    // Where its upload in pieces stands.
    Resume CurrentResume() const;
    // What the service offers for resumable uploads, when it was asked in this session.
    std::optional<CResumableUpload::Offer> Offer() const;
    // The certificate the upload ended on; after Cancel, or once it has ended.
    http::CertificateDetails Certificate() const;
    // The resumable upload, once the session is cancelled: to delete what the service holds.
    std::unique_ptr<ResumableSend> TakeSend();

    // CUploadListener and CResumableUploadListener, on the worker.
    void OnUploadFinished(std::int32_t status, const std::u16string& errorText) override;
    void OnUploadProgress(const std::string& fileName, std::int32_t percent) override;
    void NextFile(const std::string& currentPath, std::string& nextPath) override;
    void OnFileNotSent(const std::string& path, const std::u16string& reason) override;
    void OnUploadCreated(const std::string& url) override;
    void OnPieceSent(std::uint64_t offset, std::uint64_t length) override;
    void OnUploadGone() override;
    void OnPreparing(const std::string& fileName, std::int32_t percent) override;

private:
    // With lock held: progress changed; true when the owner is to be told.
    bool ShowLocked(Progress next);
    // With lock held: the resume changed; written down unless the file changed meanwhile.
    void ResumedLocked();
    void Finish(End end);

    Picture picture;
    Handlers handlers;

    mutable std::mutex lock;
    // Guarded by lock.
    std::optional<End> end;
    std::optional<Progress> progress;
    Progress shown;
    bool progressPosted = false;
    bool notSent = false;
    std::u16string notSentReason;
    bool settled = false;
    bool pieceGotThrough = false;
    bool resumeForgotten = false;
    std::optional<CResumableUpload::Offer> offer;

    // Last, so that they go first: their workers call the listener.
    std::unique_ptr<CUploadRequest> request;
    std::unique_ptr<ResumableSend> send;
};

} // namespace publishing
