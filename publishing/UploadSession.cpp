/*
 * Ties one picture's upload to its owner: the worker calls the listener methods, each of which
 * changes the lock-guarded state and, where it can, calls a handler outside the lock. The resume
 * (address and confirmed offset) follows OnUploadCreated, OnPieceSent and OnUploadGone, and is
 * written down through the resumed handler until FileWritten finds the file different, after which
 * it stays forgotten. Finish keeps only the first end, so a declined offer and a later
 * OnUploadFinished never both report.
 */
#include "UploadSession.h"

#include "TextConversion.h"

#include <utility>

namespace publishing {

UploadSession::UploadSession(Picture picture, Handlers handlers)
    : picture(std::move(picture)), handlers(std::move(handlers)) {}

UploadSession::~UploadSession() {
    Cancel();
}

bool UploadSession::Start(std::unique_ptr<CUploadRequest> usual) {
    request = std::move(usual);
    if (request->Start(this))
        return true;
    // Dropped on failure so that Cancel and Certificate do not reach a worker that never ran.
    request.reset();
    return false;
}

bool UploadSession::Start(std::unique_ptr<ResumableSend> pieces) {
    send = std::move(pieces);
    // The stored address is passed on, empty when there is none yet. The offer callback runs on
    // the worker; a service that offers no resumable uploads ends the session as declined, with
    // the resume unchanged.
    const bool started =
        send->Start(picture.resume.url, this, [this](const CResumableUpload::Offer& found) {
            std::optional<End> declined;
            {
                std::lock_guard guard(lock);
                offer = found;
                if (!found.offered) {
                    declined.emplace();
                    declined->declined = true;
                    declined->resume = picture.resume;
                }
            }
            // Finish takes the lock itself, so it is called only after the guard above is
            // released: std::mutex is not recursive.
            if (declined)
                Finish(std::move(*declined));
        });
    if (started)
        return true;
    send.reset();
    return false;
}

void UploadSession::Cancel() {
    // Each waits for its worker; the request also lets go of this listener.
    if (request != nullptr)
        request->Cancel();
    if (send != nullptr)
        send->Cancel();
}

void UploadSession::SkipFile() {
    if (request != nullptr)
        request->SkipCurrentFile();
}

void UploadSession::FileWritten(const FileState& now) {
    std::lock_guard guard(lock);
    // Once forgotten the address stays forgotten; a state equal to the one the upload was made for
    // means its bytes still match.
    if (resumeForgotten || now == picture.resume.file)
        return;
    resumeForgotten = true;
    const bool known = !picture.resume.url.empty();
    picture.resume.url.clear();
    picture.resume.offset = 0;
    // Told only when there was an address to forget; unlike the other handlers, this one runs with
    // the lock held.
    if (known && handlers.resumed)
        handlers.resumed(picture.sequence, picture.resume);
}

std::optional<UploadSession::End> UploadSession::Ended() const {
    std::lock_guard guard(lock);
    return end;
}

std::optional<UploadSession::Progress> UploadSession::TakeProgress() {
    std::lock_guard guard(lock);
    // Clearing progressPosted lets the next change post again.
    progressPosted = false;
    return std::exchange(progress, std::nullopt);
}

Resume UploadSession::CurrentResume() const {
    std::lock_guard guard(lock);
    return picture.resume;
}

std::optional<CResumableUpload::Offer> UploadSession::Offer() const {
    std::lock_guard guard(lock);
    return offer;
}

http::CertificateDetails UploadSession::Certificate() const {
    // An upload in pieces answers first; with neither set, the details are empty.
    if (send != nullptr)
        return send->Upload().Certificate();
    return request != nullptr ? request->Certificate() : http::CertificateDetails{};
}

std::unique_ptr<ResumableSend> UploadSession::TakeSend() {
    // After this InPieces is false and Certificate falls back to the request.
    return std::move(send);
}

bool UploadSession::ShowLocked(Progress next) {
    // Reported for every piece read or sent: on a fast network hundreds of thousands a second,
    // nearly all of them showing the same line.
    if (next == shown)
        return false;
    // Example: 42% reported twice posts once. If 43% and then 44% arrive before TakeProgress, both
    // replace progress but only the first returns true, so the owner reads 44% from a single post.
    shown = next;
    progress = std::move(next);
    return !std::exchange(progressPosted, true);
}

void UploadSession::OnUploadProgress(const std::string& fileName, std::int32_t percent) {
    bool tell = false;
    {
        std::lock_guard guard(lock);
        // Sending and digest reading share this filter; the preparing flag keeps equal percents of
        // the two apart.
        tell = ShowLocked({fileName, percent, false});
    }
    if (tell && handlers.progressed)
        handlers.progressed();
}

void UploadSession::OnPreparing(const std::string& fileName, std::int32_t percent) {
    bool tell = false;
    {
        std::lock_guard guard(lock);
        tell = ShowLocked({fileName, percent, true});
    }
    if (tell && handlers.progressed)
        handlers.progressed();
}

void UploadSession::NextFile(const std::string& currentPath, std::string& nextPath) {
    std::lock_guard guard(lock);
    // Asked first for the file to send, then, once the service has taken it, for the next
    // one: a session carries its one picture.
    if (currentPath.empty()) {
        nextPath = WideToUtf8(picture.path);
        return;
    }
    // Any later call means the service took the file: the picture counts as settled, and an empty
    // next path ends the list.
    settled = true;
    nextPath.clear();
}

// The path is ignored: the session carries one picture.
void UploadSession::OnFileNotSent(const std::string&, const std::u16string& reason) {
    std::lock_guard guard(lock);
    notSent = true;
    notSentReason = reason;
}

void UploadSession::ResumedLocked() {
    // Skipped once FileWritten forgot the address, so a late piece cannot write it back.
    if (!resumeForgotten && handlers.resumed)
        handlers.resumed(picture.sequence, picture.resume);
}

void UploadSession::OnUploadCreated(const std::string& url) {
    std::lock_guard guard(lock);
    // After FileWritten, the new address belongs to bytes the file no longer holds, so it is not
    // kept.
    if (resumeForgotten)
        return;
    // Kept with the file as it was when the try began: the upload holds those bytes alone.
    picture.resume.url = url;
    picture.resume.offset = 0;
    ResumedLocked();
}

void UploadSession::OnPieceSent(std::uint64_t offset, std::uint64_t) {
    std::lock_guard guard(lock);
    // Set before the resumeForgotten check: bytes reached the service even when the address is no
    // longer kept.
    pieceGotThrough = true;
    if (resumeForgotten)
        return;
    // The unsigned offset is stored in the signed field.
    picture.resume.offset = static_cast<std::int64_t>(offset);
    ResumedLocked();
}

void UploadSession::OnUploadGone() {
    std::lock_guard guard(lock);
    // Cleared even once forgotten; ResumedLocked then writes nothing.
    picture.resume.url.clear();
    picture.resume.offset = 0;
    ResumedLocked();
}

void UploadSession::OnUploadFinished(std::int32_t status, const std::u16string& errorText) {
    UploadReport report;
    report.status = status;
    // Read on the worker, whose own results these are.
    if (send != nullptr) {
        const CResumableUpload& upload = send->Upload();
        // Only the resumable path marks the report; the usual one keeps the report's default path.
        report.path = UploadReport::Path::Resumable;
        report.transportError = upload.Result();
        report.retryNo = upload.RefusedForGood();
        report.retryAfter = upload.RetryAfter();
    } else if (request != nullptr) {
        report.transportError = request->Result();
        report.retryNo = request->RetryNo();
        report.retryAfter = request->RetryAfter();
    }
    End ended;
    {
        std::lock_guard guard(lock);
        report.fileNotSent = notSent;
        ended.status = status;
        ended.errorText = errorText;
        ended.verdict = ClassifyUpload(report);
        ended.notSent = notSent;
        ended.notSentReason = notSentReason;
        // In pieces, only a publish settles the picture. The usual exchange needs NextFile to have
        // been asked past the picture and no file left unsent, so settled with notSent true gives
        // false.
        ended.settled = send != nullptr ? ended.verdict.outcome == UploadOutcome::Published
                                        : settled && !notSent;
        // A piece confirmed in this try, or a publish, counts as bytes through.
        ended.bytesThrough = pieceGotThrough || ended.verdict.outcome == UploadOutcome::Published;
        // Refused, the service does not keep it, and a later try begins anew.
        if (ended.verdict.outcome == UploadOutcome::Refused)
            picture.resume = {};
        ended.resume = picture.resume;
    }
    Finish(std::move(ended));
}

void UploadSession::Finish(End ended) {
    {
        std::lock_guard guard(lock);
        // Only the first end counts: a declined offer followed by OnUploadFinished keeps the
        // declined one.
        if (end)
            return;
        end = ended;
    }
    // Called outside the lock, so the handler may call Ended() or other locking members without
    // deadlocking.
    if (handlers.ended)
        handlers.ended(ended);
}

} // namespace publishing
