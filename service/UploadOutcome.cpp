#include "UploadOutcome.h"

#include "HttpConnection.h"

#include <algorithm>

UploadVerdict ClassifyUpload(const UploadReport& report) {
    UploadVerdict verdict;
    verdict.retryAfter = report.retryAfter;
    if (report.status == 2) {
        // Both uploads give 2 only for the service's own refusal of the account.
        verdict.outcome = UploadOutcome::AccountRefused;
        verdict.retryAfter.reset();
        return verdict;
    }
    if (report.fileNotSent) {
        verdict.outcome = report.fileGone ? UploadOutcome::Gone : UploadOutcome::Unreadable;
        verdict.retryAfter.reset();
        return verdict;
    }
    if (report.status == 0) {
        verdict.outcome = UploadOutcome::Published;
        verdict.retryAfter.reset();
        return verdict;
    }
    if (report.status == -1) {
        verdict.outcome = http::isCertificateError(report.transportError)
                              ? UploadOutcome::CertificateRefused
                              : UploadOutcome::Retry;
        if (verdict.outcome == UploadOutcome::CertificateRefused)
            verdict.retryAfter.reset();
        return verdict;
    }
    if (report.path == UploadReport::Path::Resumable) {
        // The HTTP status of an answer the resumable upload could not go on from: trouble on
        // the service's side, too many requests, or a piece of an earlier try still arriving
        // (409) pass; anything else refuses the picture.
        const bool passing = report.status >= 500 || report.status == 429 || report.status == 409;
        if (passing) {
            verdict.outcome = UploadOutcome::Retry;
            return verdict;
        }
    }
    if (report.retryAfter && !report.retryNo) {
        // The service refused it for now and said when to come back.
        verdict.outcome = UploadOutcome::Retry;
        return verdict;
    }
    verdict.outcome = UploadOutcome::Refused;
    verdict.final = report.retryNo;
    if (verdict.final)
        verdict.retryAfter.reset();
    return verdict;
}

TusRefusal ClassifyTusAnswer(TusStep step, unsigned httpStatus, bool tusResumable,
                             bool pieceRefusedBefore) {
    // A web firewall or a proxy in front of the service may refuse anything; only the service
    // speaks tus in its answers, and only its word refuses the account.
    if (httpStatus == 401 || httpStatus == 403)
        return tusResumable ? TusRefusal::AccountRefused : TusRefusal::Retry;
    // Nor does anything else from in front of it refuse the picture.
    if (!tusResumable || httpStatus == 429 || httpStatus >= 500)
        return TusRefusal::Retry;
    if (httpStatus == 413 && step == TusStep::Creation)
        return TusRefusal::RefusedForGood;
    if ((httpStatus == 413 || httpStatus == 415) && step == TusStep::Piece)
        return pieceRefusedBefore ? TusRefusal::RefusedForGood : TusRefusal::StartAgain;
    return TusRefusal::Refused;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    std::int64_t seconds = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        seconds = seconds * 10 + (digit - '0');
    }
    seconds = std::clamp<std::int64_t>(seconds, 1, longestAskedWait.count());
    return std::chrono::seconds(seconds);
}
