#include "TusUploads.h"

#include "PercentDecoding.h"
#include "ResumableSha256.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string serviceTrouble =
    "The service could not complete the request. Please try again later.";
const std::string storageTrouble = "The service could not store the file. Please try again later.";

bool sameName(std::string_view one, std::string_view other) {
    return one.size() == other.size() && ::strncasecmp(one.data(), other.data(), one.size()) == 0;
}

// The SHA-256 of a file and its first bytes; nothing when it cannot be read whole.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path, std::string& start) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return std::nullopt;
    ContentDigest digest;
    std::string piece(1 << 20, '\0');
    bool read = true;
    for (;;) {
        const ssize_t count = ::read(descriptor, piece.data(), piece.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            read = count == 0;
            break;
        }
        const std::string_view got(piece.data(), static_cast<std::size_t>(count));
        if (start.size() < 12)
            start.append(got.substr(0, 12 - start.size()));
        digest.add(got);
    }
    ::close(descriptor);
    if (!read)
        return std::nullopt;
    std::string result = digest.finish();
    if (result.empty())
        return std::nullopt;
    return result;
}

// The first bytes of a file, up to 12; nothing when it cannot be read.
std::optional<std::string> startOfFile(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return std::nullopt;
    std::string start(12, '\0');
    ssize_t count = 0;
    do
        count = ::pread(descriptor, start.data(), start.size(), 0);
    while (count < 0 && errno == EINTR);
    ::close(descriptor);
    if (count < 0)
        return std::nullopt;
    start.resize(static_cast<std::size_t>(count));
    return start;
}

} // namespace

std::optional<std::string> TusAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name))
            return value;
    }
    return std::nullopt;
}

TusRequest::TusRequest(Credentials& credentials, RecordStore& records, ByteStore& bytes,
                       PartialUploads& partial, const ExchangeSettings& settings)
    : credentials(credentials), records(records), bytes(bytes), partial(partial),
      settings(settings) {}

TusRequest::~TusRequest() {
    // The body broke off: a piece whose checksum cannot be checked is not kept; any other
    // keeps what arrived, for the client to go on from there.
    if (!piece)
        return;
    if (checksum)
        piece->discard();
    else
        piece->keep(now() + lifetime);
}

std::int64_t TusRequest::now() const {
    if (settings.now)
        return settings.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TusAnswer TusRequest::answer(unsigned status, std::string text) {
    TusAnswer made;
    made.status = status;
    made.headers.emplace_back("Tus-Resumable", std::string(tus::version));
    if (!text.empty()) {
        made.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        made.body = std::move(text) + "\r\n";
    }
    return made;
}

TusAnswer TusRequest::answerForNow(unsigned status, std::string text, PassingTrouble trouble) {
    TusAnswer made = answer(status, std::move(text));
    made.headers.emplace_back("Retry-After", std::to_string(retryAfter(trouble).count()));
    return made;
}

std::optional<TusAnswer> TusRequest::begin(const TusHead& head) {
    const bool collection = head.rest.empty() || head.rest == "/";
    const std::string_view id =
        collection ? std::string_view() : std::string_view(head.rest).substr(1);
    if (!collection && (head.rest.front() != '/' || id.find('/') != std::string_view::npos))
        return answer(404, "No such upload.");
    if (head.method == "OPTIONS")
        return options();
    if (head.header("Tus-Resumable") != tus::version) {
        TusAnswer refused = answer(412, "This service speaks tus 1.0.0 only.");
        refused.headers.emplace_back("Tus-Version", std::string(tus::version));
        return refused;
    }
    const bool allowed =
        collection ? head.method == "POST"
                   : head.method == "HEAD" || head.method == "PATCH" || head.method == "DELETE";
    if (!allowed) {
        TusAnswer refused = answer(405, "The request's method is not one of these uploads'.");
        refused.headers.emplace_back("Allow",
                                     collection ? "OPTIONS, POST" : "OPTIONS, HEAD, PATCH, DELETE");
        return refused;
    }
    // A body other than a PATCH's is never taken.
    if (head.method != "PATCH" && head.contentLength.value_or(0) != 0)
        return answer(400, "This request takes no body.");
    if (auto refused = checkAccount(head))
        return refused;
    if (head.method == "POST")
        return create(head);
    if (head.method == "HEAD")
        return this->head(id);
    if (head.method == "DELETE")
        return terminate(id);
    return patch(head, id);
}

std::optional<TusAnswer> TusRequest::checkAccount(const TusHead& head) {
    const auto name = percentDecode(head.header("Lumivista-Account"));
    const auto password = tus::fromBase64(head.header("Lumivista-Password"));
    const std::string terminalId = head.header("Lumivista-Terminal-Id");
    if (name)
        accountName = *name;
    if (!name || name->empty() || !password || password->empty() || terminalId.empty())
        return answer(403, "The account name, password or terminal id is not valid. Please "
                           "sign in again.");
    const Credentials::Issued checked = credentials.check(*name, *password, terminalId);
    switch (checked.outcome) {
    case Credentials::Outcome::Done:
        accountId = checked.account;
        return std::nullopt;
    case Credentials::Outcome::Mismatch:
        return answer(403, "The account name, password or terminal id is not valid. Please "
                           "sign in again.");
    case Credentials::Outcome::Throttled:
        return answerForNow(429,
                            "Too many wrong passwords were tried for this account. Please wait "
                            "a few minutes and try again.",
                            PassingTrouble::TooManyGuesses);
    case Credentials::Outcome::NameTaken:
    case Credentials::Outcome::LookAlike:
    case Credentials::Outcome::Failed:
        break;
    }
    return answerForNow(503, serviceTrouble, PassingTrouble::ServiceTrouble);
}

TusAnswer TusRequest::options() {
    TusAnswer made = answer(204);
    made.headers.emplace_back("Tus-Version", std::string(tus::version));
    made.headers.emplace_back("Tus-Extension", std::string(tus::extensions));
    made.headers.emplace_back("Tus-Checksum-Algorithm", std::string(tus::checksumAlgorithms));
    if (settings.maximumUpload)
        made.headers.emplace_back("Tus-Max-Size", std::to_string(*settings.maximumUpload));
    return made;
}

bool TusRequest::fits(std::uint64_t needed) {
    const auto free = bytes.freeSpace();
    if (!free)
        return true;
    if (*free < settings.freeSpaceReserve)
        return false;
    const std::uint64_t room = *free - settings.freeSpaceReserve;
    const std::int64_t activeSince = now() - claimIdle;
    const std::uint64_t all = partial.awaited(0, activeSince);
    // Read apart: an upload of the account's may have moved on in between.
    const std::uint64_t own = std::min(partial.awaited(accountId, activeSince), all);
    const std::uint64_t others = all - own;
    if (others >= room)
        return false;
    // An account announces at most half of what the others' announcements leave, so that one
    // account cannot hold every other's uploads off with bytes it never sends; and, beyond its
    // first upload, no more than its fixed bound.
    const std::uint64_t share = (room - others) / 2;
    if (own > share || needed > share - own)
        return false;
    return own == 0 ||
           (own <= settings.unsentPerAccount && needed <= settings.unsentPerAccount - own);
}

TusAnswer TusRequest::create(const TusHead& head) {
    if (!head.header("Upload-Defer-Length").empty())
        return answer(400, "The upload's length must be given at its creation.");
    const auto length = tus::sizeOf(head.header("Upload-Length"));
    if (!length)
        return answer(400, "The upload's length is missing or not a number.");
    if (settings.maximumUpload && *length > *settings.maximumUpload)
        return answer(413, "The file is larger than the service's limit of " +
                               std::to_string(*settings.maximumUpload) + " bytes.");
    const auto metadata = tus::metadataOf(head.header("Upload-Metadata"));
    if (!metadata)
        return answer(400, "The upload's metadata cannot be read.");
    const auto name = metadata->find("filename");
    const auto privacy = metadata->find("privacy");
    const auto hex = metadata->find("sha256");
    if (name == metadata->end() || name->second.empty())
        return answer(400, "The upload's metadata lacks the file's name.");
    fileName = name->second;
    if (privacy == metadata->end() || (privacy->second != "public" && privacy->second != "private"))
        return answer(400, "The upload's privacy must be public or private.");
    const auto sha256 = hex == metadata->end() ? std::nullopt : tus::sha256OfHex(hex->second);
    if (!sha256)
        return answer(400, "The upload's metadata lacks the file's SHA-256.");
    const bool isPublic = privacy->second == "public";

    partial.removeExpired(now());
    if (!partial.makeRoom(accountId, uploadsPerAccount))
        return answerForNow(429,
                            "Too many uploads of this account are under way. Please try again "
                            "later.",
                            PassingTrouble::TooManyUploads);
    PartialUploads::Upload upload;
    upload.account = accountId;
    upload.length = *length;
    upload.expires = now() + lifetime;
    upload.fileName = *fileName;
    upload.isPublic = isPublic;
    upload.sha256 = *sha256;

    // The account already holds these bytes: nothing need be sent. The address given names a
    // finished upload, so that a client that goes on to ask for its offset, or to send a piece
    // (as the protocol lets it on a plain creation), hears that it is complete.
    std::int64_t same = 0;
    switch (records.samePhotoAgain(accountId, *sha256, isPublic, same)) {
    case RecordStore::Lookup::Found: {
        keptAs = Exchange::Kept::Same;
        upload.finished = true;
        const auto made = partial.create(std::move(upload));
        if (!made)
            return answer(500, storageTrouble);
        TusAnswer created = answer(201);
        created.headers.emplace_back("Location", head.collection + "/" + made->id);
        created.headers.emplace_back("Upload-Offset", std::to_string(made->length));
        created.headers.emplace_back("Upload-Expires", tus::httpDate(made->expires));
        return created;
    }
    case RecordStore::Lookup::Missing:
        break;
    case RecordStore::Lookup::Failed:
        return answerForNow(503, serviceTrouble, PassingTrouble::ServiceTrouble);
    }

    if (!fits(*length))
        return answerForNow(507,
                            "The service's disk is too full for this file: it keeps " +
                                std::to_string(settings.freeSpaceReserve) + " bytes free.",
                            PassingTrouble::DiskFull);
    const auto made = partial.create(std::move(upload));
    if (!made)
        return answer(500, storageTrouble);
    partial.progressed(made->id, now());
    TusAnswer created = answer(201);
    created.headers.emplace_back("Location", head.collection + "/" + made->id);
    created.headers.emplace_back("Upload-Expires", tus::httpDate(made->expires));
    // An empty file has all its bytes at once.
    if (made->length == 0) {
        TusAnswer finished = finish(*made);
        if (finished.status != 204)
            return finished;
        created.headers.emplace_back("Upload-Offset", "0");
    }
    return created;
}

std::optional<TusAnswer> TusRequest::findUpload(std::string_view id,
                                                PartialUploads::Upload& upload) {
    switch (partial.find(id, accountId, now(), upload)) {
    case PartialUploads::Lookup::Found:
        fileName = upload.fileName;
        return std::nullopt;
    case PartialUploads::Lookup::Expired:
        return answer(410, "The upload has expired.");
    case PartialUploads::Lookup::Missing:
        return answer(404, "No such upload.");
    case PartialUploads::Lookup::Failed:
        break;
    }
    return answerForNow(503, serviceTrouble, PassingTrouble::ServiceTrouble);
}

std::optional<TusAnswer> TusRequest::head(std::string_view id) {
    PartialUploads::Upload upload;
    if (auto refused = findUpload(id, upload))
        return *refused;
    if (upload.finished) {
        TusAnswer made = answer(200);
        made.headers.emplace_back("Upload-Offset", std::to_string(upload.length));
        made.headers.emplace_back("Upload-Length", std::to_string(upload.length));
        made.headers.emplace_back("Upload-Expires", tus::httpDate(upload.expires));
        made.headers.emplace_back("Cache-Control", "no-store");
        return made;
    }
    // Every byte is here and the file is not stored yet: the service stopped, or storing
    // failed, after the last piece was kept. A client told that the service holds every byte
    // takes the file as published, so it is stored first, in complete() (the slow part).
    if (upload.offset == upload.length) {
        unstored = upload;
        return std::nullopt;
    }
    TusAnswer made = answer(200);
    made.headers.emplace_back("Upload-Offset", std::to_string(upload.offset));
    made.headers.emplace_back("Upload-Length", std::to_string(upload.length));
    made.headers.emplace_back("Upload-Expires", tus::httpDate(upload.expires));
    made.headers.emplace_back("Cache-Control", "no-store");
    return made;
}

TusAnswer TusRequest::terminate(std::string_view id) {
    PartialUploads::Upload upload;
    if (auto refused = findUpload(id, upload))
        return *refused;
    if (!partial.remove(id))
        return answer(409, "A piece of the upload is still arriving.");
    return answer(204);
}

std::optional<TusAnswer> TusRequest::patch(const TusHead& head, std::string_view id) {
    const std::string type = head.header("Content-Type");
    if (!sameName(type, tus::offsetContentType))
        return answer(415, "A piece of an upload is sent as application/offset+octet-stream.");
    const auto offset = tus::sizeOf(head.header("Upload-Offset"));
    if (!offset)
        return answer(400, "The piece's offset is missing or not a number.");
    if (const std::string sent = head.header("Upload-Checksum"); !sent.empty()) {
        tus::Checksum read;
        switch (tus::checksumOf(sent, read)) {
        case tus::ChecksumReading::Read:
            checksum = std::move(read);
            pieceDigest = std::make_unique<ContentDigest>(checksum->algorithm);
            break;
        case tus::ChecksumReading::Unsupported:
            return answer(400,
                          "The piece's checksum algorithm is not one of sha1, sha256, crc32c.");
        case tus::ChecksumReading::Malformed:
            return answer(400, "The piece's checksum cannot be read.");
        }
    }
    PartialUploads::Upload upload;
    if (auto refused = findUpload(id, upload))
        return *refused;
    // The account held these bytes before any was sent. A client may send its first piece at
    // once after the creation, without asking for the offset: it hears that the upload is
    // complete. The piece is read and dropped, so that the answer also reaches a client that
    // reads it only once the piece is sent; one longer than the file is not read, and the
    // connection closes after the answer.
    if (upload.finished && *offset == 0) {
        TusAnswer done = answer(204);
        done.headers.emplace_back("Upload-Offset", std::to_string(upload.length));
        done.headers.emplace_back("Upload-Expires", tus::httpDate(upload.expires));
        if (head.contentLength && (*head.contentLength == 0 || *head.contentLength > upload.length))
            return done;
        held = std::move(done);
        dropping = upload.length;
        return std::nullopt;
    }
    // A finished upload takes no other piece; the body is not read.
    if (upload.finished || *offset != upload.offset) {
        TusAnswer refused =
            answer(409, upload.finished ? "The upload is complete: it takes no more bytes."
                                        : "The piece does not start where the upload ends.");
        refused.headers.emplace_back("Upload-Offset", std::to_string(upload.offset));
        return refused;
    }
    if (head.contentLength && *head.contentLength > upload.length - upload.offset)
        return answer(413, "The piece runs past the upload's length.");
    // The disk may have filled since the upload was counted at its creation.
    if (const auto free = bytes.freeSpace();
        free && *free < settings.freeSpaceReserve +
                            head.contentLength.value_or(upload.length - upload.offset))
        return answerForNow(507,
                            "The service's disk is too full for this file: it keeps " +
                                std::to_string(settings.freeSpaceReserve) + " bytes free.",
                            PassingTrouble::DiskFull);
    switch (partial.begin(upload, piece)) {
    case PartialUploads::Opening::Opened:
        break;
    case PartialUploads::Opening::Busy:
        return answer(409, "Another piece of the upload is still arriving.");
    case PartialUploads::Opening::Failed:
        return answer(500, storageTrouble);
    }
    if (piece->offset() != *offset) {
        piece.reset();
        return answer(409, "The piece does not start where the upload ends.");
    }
    return std::nullopt;
}

std::span<char> TusRequest::room() {
    given = refusal || !piece ? std::span<char>() : piece->room();
    return given;
}

bool TusRequest::onData(std::string_view data) {
    if (refusal)
        return false;
    if (held) {
        if (data.size() > dropping) {
            refusal = std::move(held);
            return false;
        }
        dropping -= data.size();
        return true;
    }
    if (!piece)
        return true;
    // Bytes keep the upload's claim on the disk alive; told once a second at most.
    if (const std::int64_t at = now(); !data.empty() && at != progressTold) {
        partial.progressed(piece->state().id, at);
        progressTold = at;
    }
    if (!given.empty() && data.data() == given.data() && data.size() <= given.size()) {
        given = {};
        // Its checksum first: once taken, the block may be written and reused at any time.
        if (pieceDigest)
            pieceDigest->add(data);
        if (!piece->commit(data.size())) {
            piece->discard();
            piece.reset();
            refusal = answer(500, storageTrouble);
            return false;
        }
        return true;
    }
    given = {};
    if (data.size() > piece->state().length - piece->offset()) {
        piece->discard();
        piece.reset();
        refusal = answer(413, "The piece runs past the upload's length.");
        return false;
    }
    if (!piece->write(data)) {
        piece->discard();
        piece.reset();
        refusal = answer(500, storageTrouble);
        return false;
    }
    if (pieceDigest)
        pieceDigest->add(data);
    return true;
}

TusAnswer TusRequest::complete(bool whole) {
    if (refusal)
        return *refusal;
    if (unstored) {
        const TusAnswer finished = finish(*unstored);
        if (finished.status != 204)
            return finished;
        TusAnswer made = answer(200);
        made.headers.emplace_back("Upload-Offset", std::to_string(unstored->length));
        made.headers.emplace_back("Upload-Length", std::to_string(unstored->length));
        made.headers.emplace_back("Cache-Control", "no-store");
        return made;
    }
    if (held)
        return *held;
    if (!piece)
        return answer(500, storageTrouble);
    if (!whole) {
        // As when the body breaks off (see the destructor).
        if (checksum)
            piece->discard();
        else
            piece->keep(now() + lifetime);
        piece.reset();
        return answer(400, "The piece broke off.");
    }
    if (checksum && pieceDigest->finish() != checksum->digest) {
        piece->discard();
        piece.reset();
        return answer(460, "The piece does not match its checksum: it was dropped.");
    }
    // Answered while its bytes still reach the disk (the upload's next piece may arrive
    // meanwhile); a piece that ends the upload is stored before its answer.
    if (!piece->keepLater(now() + lifetime)) {
        piece.reset();
        return answer(500, storageTrouble);
    }
    const PartialUploads::Upload upload = piece->state();
    piece.reset();
    if (upload.offset == upload.length)
        return finish(upload);
    TusAnswer made = answer(204);
    made.headers.emplace_back("Upload-Offset", std::to_string(upload.offset));
    made.headers.emplace_back("Upload-Expires", tus::httpDate(upload.expires));
    return made;
}

TusAnswer TusRequest::finish(const PartialUploads::Upload& upload) {
    const std::filesystem::path path = partial.bytesPath(upload.id);
    std::string start;
    std::optional<std::string> sha256;
    // The digest kept as the pieces arrived spares reading the whole file again. Without one
    // (an upload begun by an earlier build), or when it does not match, the file itself is
    // read: what decides is the bytes on disk.
    if (const auto running = ResumableSha256::restored(upload.sha256State, upload.length);
        running && running->digest() == upload.sha256) {
        if (auto first = startOfFile(path)) {
            start = std::move(*first);
            sha256 = upload.sha256;
        }
    }
    if (!sha256)
        sha256 = sha256OfFile(path, start);
    if (!sha256)
        return answer(500, storageTrouble);
    if (*sha256 != upload.sha256) {
        partial.remove(upload.id);
        return answer(422, "The file that arrived does not match its SHA-256: it was dropped. "
                           "Please send it again.");
    }
    TusAnswer done = answer(204);
    done.headers.emplace_back("Upload-Offset", std::to_string(upload.offset));
    // An empty file has nothing to show: taken, and not stored, as the other path does.
    if (upload.length == 0) {
        partial.remove(upload.id);
        return done;
    }
    auto incoming = bytes.adopt(path);
    if (!incoming || !incoming->finish())
        return answer(500, storageTrouble);
    // The bytes have moved: the state goes too.
    partial.remove(upload.id);

    RecordStore::NewPhoto photo;
    photo.account = upload.account;
    photo.fileName = upload.fileName;
    photo.isPublic = upload.isPublic;
    photo.kind = kindOfContent(start);
    photo.mimeType = std::string(mimeTypeOf(photo.kind));
    photo.size = upload.length;
    photo.uploadedAt = now();
    photo.sha256 = *sha256;
    const RecordStore::Storing stored = storeReceived(records, bytes, settings, photo, *incoming);
    switch (stored.outcome) {
    case RecordStore::Storing::Outcome::Stored:
        keptAs = Exchange::Kept::New;
        return done;
    case RecordStore::Storing::Outcome::Duplicate:
        keptAs = Exchange::Kept::Same;
        return done;
    case RecordStore::Storing::Outcome::Failed:
        break;
    }
    return answer(500, storageTrouble);
}
