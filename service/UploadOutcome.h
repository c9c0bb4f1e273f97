#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// What became of one upload, whichever way it went (the multipart exchange or the resumable
// upload), in the terms publishing acts on. Both uploads are read by the one classifier below,
// so that "the account was refused" or "trying again cannot help" means the same on both.
enum class UploadOutcome {
    Published,          // the service holds the picture
    Retry,              // a passing trouble: the same picture goes again later
    Refused,            // the service refused this picture (see Verdict::final)
    AccountRefused,     // the service itself refused the account
    CertificateRefused, // the service's certificate is not trusted
    Unreadable,         // the file could not be read as it was: it waits behind the others
    Gone,               // the file is no longer there
};

// The longest wait a service may ask for before the next try.
inline constexpr std::chrono::seconds longestAskedWait{3600};

struct UploadVerdict {
    UploadOutcome outcome = UploadOutcome::Retry;
    // Refused: the service said that trying again cannot help (retry=no, or a resumable
    // upload's creation refused as too large). Such a picture is not sent again until the user
    // asks or the file changes.
    bool final = false;
    // The service said when to come back (retryAfter=, Retry-After); at most longestAskedWait.
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;

    bool operator==(const UploadVerdict&) const = default;
};

// What an upload reported when it ended, as read on the owner's thread.
struct UploadReport {
    enum class Path { Multipart, Resumable };
    Path path = Path::Multipart;
    // The status the upload's listener was given: 0 stored, -1 no usable answer, 2 the account
    // refused; otherwise the service's statusCode (multipart) or HTTP status (resumable).
    std::int32_t status = -1;
    // The transport's outcome of the last exchange: 0 or an http::Error.
    std::uint32_t transportError = 0;
    // The file could not be sent as it was (OnFileNotSent came); gone: it no longer exists.
    bool fileNotSent = false;
    bool fileGone = false;
    // The service's words on trying again.
    bool retryNo = false;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
};

UploadVerdict ClassifyUpload(const UploadReport& report);

// Where in a resumable upload an answer came.
enum class TusStep { Probe, Creation, Offset, Piece, Termination };

// How the resumable upload reads an answer of 400 or more to one of its requests.
enum class TusRefusal {
    AccountRefused, // the service itself (its answer speaks tus) refused the account
    Retry,          // a passing trouble, or an answer from something in front of the service
    StartAgain,     // a piece was refused as a whole: a new upload, once
    RefusedForGood, // trying again cannot help
    Refused,        // the service refused the picture; a later try may do better
};
// tusResumable: the answer carried a Tus-Resumable header, so the service wrote it, not a
// proxy or a web firewall in front of it. pieceRefusedBefore: this upload already started
// again once after a piece was refused.
TusRefusal ClassifyTusAnswer(TusStep step, unsigned httpStatus, bool tusResumable,
                             bool pieceRefusedBefore);

// A count of seconds as a service writes it (retryAfter=, Retry-After in its seconds form):
// digits only, at least one second, capped at longestAskedWait; nothing for anything else (an
// HTTP date included: the program does not trust the service's clock).
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view text);
