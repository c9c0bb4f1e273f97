#pragma once

#include "ByteStore.h"
#include "ContentDigest.h"
#include "Credentials.h"
#include "Exchange.h"
#include "PartialUploads.h"
#include "RecordStore.h"
#include "RetryAfter.h"
#include "TusHeaders.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the service answers a resumable-upload request: a status, its headers (Tus-Resumable
// among them) and, for an error, a sentence the program can show.
struct TusAnswer {
    unsigned status = 204;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// The request's head as the resumable uploads need it.
struct TusHead {
    std::string method;
    // The address of the uploads' collection, "{base path}/files", and what follows it in the
    // request's path: "" or "/" for the collection, "/ID" for one upload.
    std::string collection;
    std::string rest;
    // A header's value; empty when it is missing.
    std::function<std::string(std::string_view name)> header;
    std::optional<std::uint64_t> contentLength;
};

// Resumable uploads (tus 1.0.0 with creation, expiration, checksum and termination) under
// "{base path}/files/". One request at a time per object: begin() with the head, then, for a
// PATCH whose bytes are taken, the body piece by piece through onData(), then complete().
// Every request but OPTIONS names its account in headers (Lumivista-Account, percent-encoded
// UTF-8; Lumivista-Password, Base64; Lumivista-Terminal-Id), checked before anything is kept,
// written or hashed; an upload is found by its own account alone.
class TusRequest final {
public:
    // Uploads expire this long after their last piece.
    static constexpr std::int64_t lifetime = 24 * 3600;
    // Uploads one account may hold at once, finished ones included; a new one beyond it takes
    // the place of the account's upload left longest without a piece.
    static constexpr std::size_t uploadsPerAccount = 20;
    // What an upload has yet to receive counts against the free space (see fits) until it has
    // gone this long without a byte: a creation whose client went away, or that only claims
    // room, gives way to other uploads, and its owner may still go on while the disk has room.
    static constexpr std::int64_t claimIdle = 10 * 60;

    TusRequest(Credentials& credentials, RecordStore& records, ByteStore& bytes,
               PartialUploads& partial, const ExchangeSettings& settings);
    ~TusRequest();
    TusRequest(const TusRequest&) = delete;
    TusRequest& operator=(const TusRequest&) = delete;

    // The answer, when the request needs no body (or is refused before it); nothing when its
    // body is to be read into onData(), or its answer waits for slow work in complete().
    std::optional<TusAnswer> begin(const TusHead& head);
    // Where the next bytes of the body may be read to, so that they reach the piece's blocks
    // with no copy of their own; empty where they are to come from anywhere. Valid until the
    // next call.
    std::span<char> room();
    // False when the answer no longer depends on the rest of the body (refused). Bytes read
    // into room() are taken where they are.
    bool onData(std::string_view data);
    // The body has ended; `whole` says whether it all arrived. Stores a finished upload as a
    // photo (the slow part) before its answer.
    TusAnswer complete(bool whole);

    // For the log: the account named, the upload's file name, and what became of a finished
    // upload.
    const std::string& account() const { return accountName; }
    std::optional<std::string> file() const { return fileName; }
    Exchange::Kept kept() const { return keptAs; }

private:
    TusAnswer answer(unsigned status, std::string text = {});
    // A refusal for a trouble that passes (429, 503, 507): it says when to try again.
    TusAnswer answerForNow(unsigned status, std::string text, PassingTrouble trouble);
    std::optional<TusAnswer> checkAccount(const TusHead& head);
    TusAnswer options();
    TusAnswer create(const TusHead& head);
    // The account's upload of that id, with the answer that refuses the request when there is
    // none to be had.
    std::optional<TusAnswer> findUpload(std::string_view id, PartialUploads::Upload& upload);
    // Nothing when the upload has every byte and is to be stored first, in complete().
    std::optional<TusAnswer> head(std::string_view id);
    std::optional<TusAnswer> patch(const TusHead& head, std::string_view id);
    TusAnswer terminate(std::string_view id);
    // The upload has its last byte: checked against its SHA-256 and stored as a photo.
    TusAnswer finish(const PartialUploads::Upload& upload);
    // Whether the account may announce `bytes` more: they fit on the disk beside what the
    // active uploads still await, and within the account's share of it.
    bool fits(std::uint64_t bytes);
    std::int64_t now() const;

    Credentials& credentials;
    RecordStore& records;
    ByteStore& bytes;
    PartialUploads& partial;
    const ExchangeSettings& settings;

    std::string accountName;
    std::int64_t accountId = 0;
    std::optional<std::string> fileName;
    Exchange::Kept keptAs = Exchange::Kept::Nothing;

    // A PATCH under way.
    std::unique_ptr<PartialUploads::Piece> piece;
    std::optional<tus::Checksum> checksum;
    std::unique_ptr<ContentDigest> pieceDigest;
    std::optional<TusAnswer> refusal;
    // What room() gave last.
    std::span<char> given;
    // When the piece last told the uploads that it took bytes.
    std::int64_t progressTold = 0;
    // A PATCH at 0 of bytes the account held: its answer, given once the piece, of at most
    // `dropping` more bytes, has been read and dropped.
    std::optional<TusAnswer> held;
    std::uint64_t dropping = 0;
    // A HEAD's upload that has every byte but is not stored yet.
    std::optional<PartialUploads::Upload> unstored;
};
