#include "PartialUploads.h"

#include "FileDescriptor.h"
#include "PrivateFolder.h"
#include "TusHeaders.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sodium.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view bytesSuffix = ".bytes";
constexpr std::string_view stateSuffix = ".state";
constexpr std::string_view newStateSuffix = ".state.new";
constexpr std::size_t idLength = 32;

bool validId(std::string_view id) {
    return id.size() == idLength &&
           id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool syncFolder(const fs::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

// A regular file's size; nothing for anything else (a FIFO, a folder, a link).
std::optional<std::uint64_t> regularSize(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    constexpr std::size_t largest = 64 * 1024;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0)
        return std::nullopt;
    struct stat status {};
    std::string text;
    bool whole = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                 static_cast<std::uint64_t>(status.st_size) <= largest;
    char buffer[4096];
    while (whole) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            whole = count == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        whole = text.size() <= largest;
    }
    ::close(descriptor);
    if (!whole)
        return std::nullopt;
    return text;
}

// What a state file holds.
enum class StateReading { Read, Later, Broken };

StateReading parseState(std::string_view text, PartialUploads::Upload& upload) {
    if (!text.ends_with('\n'))
        return StateReading::Broken;
    text.remove_suffix(1);
    const auto fields = tus::metadataOf(text);
    if (!fields)
        return StateReading::Broken;
    const auto number = [&fields](const char* key) -> std::optional<std::uint64_t> {
        const auto found = fields->find(key);
        return found == fields->end() ? std::nullopt : tus::sizeOf(found->second);
    };
    const auto version = number("version");
    if (!version)
        return StateReading::Broken;
    if (*version > static_cast<std::uint64_t>(PartialUploads::stateVersion))
        return StateReading::Later;
    const auto account = number("account");
    const auto length = number("length");
    const auto offset = number("offset");
    const auto expires = number("expires");
    const auto name = fields->find("filename");
    const auto privacy = fields->find("privacy");
    const auto sha256 = fields->find("sha256");
    // Written for finished uploads alone, so that the states of the others read as before.
    const auto finished = fields->find("finished");
    if (finished != fields->end() && (finished->second != "yes" || offset != length))
        return StateReading::Broken;
    if (!account || !length || !offset || !expires || *offset > *length || name == fields->end() ||
        privacy == fields->end() || sha256 == fields->end() || sha256->second.size() != 32 ||
        (privacy->second != "public" && privacy->second != "private"))
        return StateReading::Broken;
    upload.account = static_cast<std::int64_t>(*account);
    upload.length = *length;
    upload.offset = *offset;
    upload.expires = static_cast<std::int64_t>(*expires);
    upload.fileName = name->second;
    upload.isPublic = privacy->second == "public";
    upload.sha256 = sha256->second;
    upload.finished = finished != fields->end();
    const auto hashed = fields->find("sha256state");
    upload.sha256State = hashed == fields->end() ? std::string() : hashed->second;
    return StateReading::Read;
}

std::string stateText(const PartialUploads::Upload& upload) {
    std::map<std::string, std::string> fields{
        {"version", std::to_string(PartialUploads::stateVersion)},
        {"account", std::to_string(upload.account)},
        {"length", std::to_string(upload.length)},
        {"offset", std::to_string(upload.offset)},
        {"expires", std::to_string(upload.expires)},
        {"filename", upload.fileName},
        {"privacy", upload.isPublic ? "public" : "private"},
        {"sha256", upload.sha256},
    };
    if (upload.finished)
        fields.emplace("finished", "yes");
    if (!upload.sha256State.empty())
        fields.emplace("sha256state", upload.sha256State);
    return tus::metadataText(fields) + "\n";
}

} // namespace

// A piece answered before its bytes were durable, while they are made so.
struct PartialUploads::Piece::Closing {
    // The upload as it is once they are.
    Upload next;
    std::thread thread;
    // Under the owner's lock: whether every byte has been written (and given to the digest),
    // and whether that went well; whether all of it has ended, and whether it went well.
    bool written = false;
    bool wroteAll = false;
    bool ended = false;
    bool kept = false;
};

bool PartialUploads::open(const fs::path& root, std::int64_t now, std::string& error) {
    folder = root / "partial";
    if (!makePrivateFolder(folder, error))
        return false;
    std::error_code ignored;
    std::set<std::string> kept;
    std::map<std::string, std::int64_t, std::less<>> found;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        // A state that was being written when the service stopped never took effect.
        if (name.size() == idLength + newStateSuffix.size() && name.ends_with(newStateSuffix) &&
            validId(std::string_view(name).substr(0, idLength))) {
            fs::remove(entry.path(), ignored);
            continue;
        }
        if (name.size() != idLength + stateSuffix.size() || !name.ends_with(stateSuffix))
            continue;
        const std::string id = name.substr(0, idLength);
        if (!validId(id))
            continue;
        Upload upload;
        const auto text = readSmallFile(entry.path());
        const StateReading reading = text ? parseState(*text, upload) : StateReading::Broken;
        if (reading == StateReading::Later) {
            kept.insert(id);
            continue;
        }
        if (reading == StateReading::Read && upload.finished && upload.expires > now) {
            kept.insert(id);
            continue;
        }
        const auto size = regularSize(bytesPath(id));
        if (reading == StateReading::Broken || upload.expires <= now || !size ||
            *size < upload.offset) {
            removeFiles(id);
            continue;
        }
        // Bytes past the durable offset were written by a piece the service could not finish.
        if (*size > upload.offset &&
            ::truncate(bytesPath(id).c_str(), static_cast<off_t>(upload.offset)) != 0) {
            removeFiles(id);
            continue;
        }
        kept.insert(id);
        // Its client has the time of an idle claim from now on to go on.
        found.emplace(id, now);
    }
    // Bytes without a state: an upload whose creation did not finish.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == idLength + bytesSuffix.size() && name.ends_with(bytesSuffix) &&
            validId(std::string_view(name).substr(0, idLength)) &&
            !kept.contains(name.substr(0, idLength)))
            fs::remove(entry.path(), ignored);
    }
    std::lock_guard guard(mutex);
    progress = std::move(found);
    return true;
}

fs::path PartialUploads::bytesPath(std::string_view id) const {
    return folder / (std::string(id) + std::string(bytesSuffix));
}

fs::path PartialUploads::statePath(std::string_view id) const {
    return folder / (std::string(id) + std::string(stateSuffix));
}

std::optional<PartialUploads::Upload> PartialUploads::create(Upload upload) {
    if (sodium_init() < 0)
        return std::nullopt;
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[idLength / 2];
        randombytes_buf(random, sizeof random);
        char hex[idLength + 1];
        sodium_bin2hex(hex, sizeof hex, random, sizeof random);
        upload.id = hex;
        upload.offset = upload.finished ? upload.length : 0;
        upload.sha256State = upload.finished ? std::string() : ResumableSha256().saved();
        const fs::path path = bytesPath(upload.id);
        const int descriptor =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0 && errno == EEXIST)
            continue;
        if (descriptor < 0)
            return std::nullopt;
        ::close(descriptor);
        if (!writeState(upload)) {
            removeFiles(upload.id);
            return std::nullopt;
        }
        return upload;
    }
    return std::nullopt;
}

bool PartialUploads::writeState(const Upload& upload) {
    const fs::path next = folder / (upload.id + std::string(newStateSuffix));
    const int descriptor =
        ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return false;
    const bool written =
        writeAllAt(descriptor, stateText(upload), 0) && ::fdatasync(descriptor) == 0;
    ::close(descriptor);
    if (!written || ::rename(next.c_str(), statePath(upload.id).c_str()) != 0) {
        ::unlink(next.c_str());
        return false;
    }
    return syncFolder(folder);
}

std::optional<PartialUploads::Upload> PartialUploads::readState(std::string_view id) const {
    const auto text = readSmallFile(statePath(id));
    Upload upload;
    if (!text || parseState(*text, upload) != StateReading::Read)
        return std::nullopt;
    upload.id = std::string(id);
    return upload;
}

std::optional<PartialUploads::Upload> PartialUploads::stateOf(std::string_view id) {
    {
        // A piece answered a moment ago may still be on its way to the disk: the upload is as
        // it will be once it is there (and as the state before, should that fail).
        std::lock_guard guard(mutex);
        if (const auto pending = closingOf(id))
            return pending->next;
    }
    return readState(id);
}

PartialUploads::Lookup PartialUploads::find(std::string_view id, std::int64_t account,
                                            std::int64_t now, Upload& found) {
    if (!validId(id))
        return Lookup::Missing;
    const auto upload = stateOf(id);
    if (!upload || upload->account != account)
        return Lookup::Missing;
    if (upload->expires <= now) {
        remove(id);
        return Lookup::Expired;
    }
    found = *upload;
    return Lookup::Found;
}

PartialUploads::Opening PartialUploads::begin(const Upload& upload, std::unique_ptr<Piece>& piece) {
    int descriptor = -1;
    std::optional<Upload> current;
    std::shared_ptr<Piece::Closing> previous;
    {
        std::unique_lock lock(mutex);
        // One request at a time waits for an upload, so that a client cannot tie up the
        // service's workers this way.
        if (busy.contains(upload.id)) {
            if (waitedFor.contains(upload.id))
                return Opening::Busy;
            waitedFor.insert(upload.id);
            const bool ended =
                pieceEnded.wait_for(lock, busyWait, [&] { return !busy.contains(upload.id); });
            waitedFor.erase(upload.id);
            if (!ended)
                return Opening::Busy;
        }
        // Read again under the lock: the upload may have moved on since it was found. The piece
        // before, when still on its way to the disk, wrote no further than its end, and may not
        // have reached it yet.
        previous = closingOf(upload.id);
        current = previous ? std::optional(previous->next) : readState(upload.id);
        // A finished upload takes no more bytes.
        if (!current || current->finished)
            return Opening::Failed;
        const fs::path path = bytesPath(upload.id);
        descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat status {};
        if (descriptor < 0)
            return Opening::Failed;
        if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
            (!previous && (static_cast<std::uint64_t>(status.st_size) < current->offset ||
                           ::ftruncate(descriptor, static_cast<off_t>(current->offset)) != 0))) {
            ::close(descriptor);
            return Opening::Failed;
        }
        busy.insert(upload.id);
    }
    // Made out of the lock: taking up a digest may read back some of the file.
    piece.reset(new Piece(*this, *current, descriptor, directWrites, std::move(previous)));
    return Opening::Opened;
}

std::shared_ptr<RunningDigest> PartialUploads::digestFor(const Upload& upload, int descriptor,
                                                         bool afterPending) {
    {
        std::lock_guard guard(mutex);
        const auto kept = digests.find(upload.id);
        // After a piece still on its way, the digest is the one that piece gives to (it will
        // have every byte before this piece's first), or none: the file cannot be read back yet.
        if (afterPending)
            return kept != digests.end() ? kept->second : nullptr;
        if (kept != digests.end()) {
            if (kept->second->given() == upload.offset)
                return kept->second;
            digests.erase(kept);
        }
    }
    // After a restart, the bytes the digest had not taken in when its state was written are read
    // back; a few blocks, as the digest lags no further behind. Much more means a state that
    // does not belong with these bytes: the whole file is read once complete instead.
    constexpr std::uint64_t longestCatchUp = std::uint64_t{64} << 20;
    auto start = upload.offset == 0 ? std::make_unique<ResumableSha256>()
                                    : ResumableSha256::restored(upload.sha256State);
    if (!start || start->size() > upload.offset || upload.offset - start->size() > longestCatchUp)
        return nullptr;
    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = start->size(); at < upload.offset;) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upload.offset - at));
        const ssize_t got = ::pread(descriptor, buffer.data(), wanted, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return nullptr;
        start->add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
    }
    auto made = std::make_shared<RunningDigest>(std::move(start), spares);
    std::lock_guard guard(mutex);
    digests[upload.id] = made;
    return made;
}

void PartialUploads::forgetDigest(std::string_view id) {
    // Stopped once out of the lock.
    std::shared_ptr<RunningDigest> dropped;
    std::lock_guard guard(mutex);
    if (const auto kept = digests.find(id); kept != digests.end()) {
        dropped = std::move(kept->second);
        digests.erase(kept);
    }
}

PartialUploads::Piece::Piece(PartialUploads& owner, Upload upload, int descriptor, bool direct,
                             std::shared_ptr<Closing> previous)
    : owner(owner), previous(std::move(previous)), upload(std::move(upload)),
      descriptor(descriptor) {
    digest = owner.digestFor(this->upload, descriptor, this->previous != nullptr);
    if (!digest)
        this->upload.sha256State.clear();
    // The bytes are taken at once, and written once the piece before is written: they are
    // counted only once it is durable too.
    PieceWriter::Before before;
    if (this->previous)
        before = [&owner, pending = this->previous] { return owner.waitForBytes(*pending); };
    writer = std::make_unique<PieceWriter>(descriptor, owner.bytesPath(this->upload.id).c_str(),
                                           this->upload.offset, digest.get(), direct, owner.spares,
                                           std::move(before));
}

PartialUploads::Piece::~Piece() {
    if (!ended)
        keep(upload.expires);
    release();
}

bool PartialUploads::Piece::write(std::string_view bytes) {
    if (ended || bytes.size() > upload.length - offset())
        return false;
    if (!writer->write(bytes))
        return false;
    written += bytes.size();
    return true;
}

std::span<char> PartialUploads::Piece::room() {
    if (ended)
        return {};
    const std::span<char> space = writer->room();
    return space.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), upload.length - offset())));
}

bool PartialUploads::Piece::commit(std::size_t count) {
    if (ended || count > upload.length - offset() || !writer->commit(count))
        return false;
    written += count;
    return true;
}

bool PartialUploads::Piece::keep(std::int64_t expires) {
    if (ended)
        return false;
    ended = true;
    Upload next = upload;
    next.offset = offset();
    next.expires = expires;
    written = 0;
    if (!owner.makeDurable(*writer, digest.get(), descriptor, next, previous.get(), nullptr))
        return false;
    upload = next;
    return true;
}

bool PartialUploads::Piece::keepLater(std::int64_t expires) {
    if (ended)
        return false;
    // A bounded number of pieces are on their way to the disk at once, each with a thread:
    // beyond it (clients that send pieces faster than the disk takes them) a piece waits here.
    if (offset() == upload.length || writer->hasFailed() || !owner.mayCloseLater())
        return keep(expires);
    ended = true;
    Upload next = upload;
    next.offset = offset();
    next.expires = expires;
    written = 0;
    upload = next;
    owner.makeDurableLater(std::move(writer), std::move(digest), descriptor, std::move(next),
                           std::move(previous));
    descriptor = -1;
    return true;
}

bool PartialUploads::makeDurable(PieceWriter& writer, RunningDigest* digest, int descriptor,
                                 Upload& next, Piece::Closing* previous, Piece::Closing* self) {
    if (previous && !waitFor(*previous)) {
        // The bytes before these are not in the file: these are of no use.
        writer.cancel();
        forgetDigest(next.id);
        return false;
    }
    // Every byte written, or a write failed.
    const bool wrote = writer.finish();
    if (wrote && digest) {
        // Complete, the upload's digest is checked at once: it must cover every byte.
        if (next.offset == next.length)
            digest->drain();
        next.sha256State = digest->saved();
    }
    // The next piece may write from here on: the digest state above has none of its bytes.
    if (self) {
        std::lock_guard guard(mutex);
        self->written = true;
        self->wroteAll = wrote;
        pieceEnded.notify_all();
    }
    // The bytes are durable before the state that counts them, and their digest, is written.
    // Those written around the page cache need it too: the disk's own cache, and the file's
    // size and blocks.
    if (!wrote || ::fdatasync(descriptor) != 0 || !writeState(next)) {
        // The state still names the old offset: the bytes past it are cut off on the next
        // piece, or at the next start. The digest has taken some of them in.
        forgetDigest(next.id);
        return false;
    }
    return true;
}

void PartialUploads::makeDurableLater(std::unique_ptr<PieceWriter> writer,
                                      std::shared_ptr<RunningDigest> digest, int descriptor,
                                      Upload next, std::shared_ptr<Piece::Closing> previous) {
    auto made = std::make_shared<Piece::Closing>();
    made->next = std::move(next);
    auto close = [this, made, writer = std::move(writer), digest = std::move(digest), descriptor,
                  previous = std::move(previous)]() mutable {
        Upload next = made->next;
        const bool kept =
            makeDurable(*writer, digest.get(), descriptor, next, previous.get(), made.get());
        writer.reset();
        digest.reset();
        ::close(descriptor);
        std::lock_guard guard(mutex);
        made->kept = kept;
        made->ended = true;
        pieceEnded.notify_all();
    };
    // Kept apart from the thread, so that it is still at hand when no thread can be made.
    auto task = std::make_shared<decltype(close)>(std::move(close));
    std::vector<std::shared_ptr<Piece::Closing>> ended;
    std::unique_lock lock(mutex);
    std::erase_if(closers, [&](const auto& entry) {
        if (!entry->ended)
            return false;
        ended.push_back(entry);
        return true;
    });
    try {
        made->thread = std::thread([task] { (*task)(); });
        closers.push_back(made);
        lock.unlock();
    } catch (const std::system_error&) {
        // Made durable here, then.
        lock.unlock();
        (*task)();
    }
    for (const auto& entry : ended) {
        if (entry->thread.joinable())
            entry->thread.join();
    }
}

bool PartialUploads::waitFor(Piece::Closing& pending) {
    std::unique_lock lock(mutex);
    pieceEnded.wait(lock, [&] { return pending.ended; });
    return pending.kept;
}

bool PartialUploads::waitForBytes(Piece::Closing& pending) {
    std::unique_lock lock(mutex);
    pieceEnded.wait(lock, [&] { return pending.written || pending.ended; });
    return pending.written ? pending.wroteAll : pending.kept;
}

bool PartialUploads::mayCloseLater() {
    std::lock_guard guard(mutex);
    return std::count_if(closers.begin(), closers.end(),
                         [](const auto& entry) { return !entry->ended; }) < mostClosingLater;
}

std::shared_ptr<PartialUploads::Piece::Closing> PartialUploads::closingOf(std::string_view id) {
    // The latest answered: the one whose state is the upload's as it will be.
    const auto found = std::find_if(closers.rbegin(), closers.rend(),
                                    [&](const auto& entry) { return entry->next.id == id; });
    return found == closers.rend() || (*found)->ended ? nullptr : *found;
}

void PartialUploads::awaitDurable() {
    std::unique_lock lock(mutex);
    pieceEnded.wait(lock, [this] {
        return std::all_of(closers.begin(), closers.end(),
                           [](const auto& entry) { return entry->ended; });
    });
}

PartialUploads::~PartialUploads() {
    std::vector<std::shared_ptr<Piece::Closing>> left;
    {
        std::lock_guard guard(mutex);
        left.swap(closers);
    }
    for (const auto& entry : left) {
        if (entry->thread.joinable())
            entry->thread.join();
    }
}

void PartialUploads::Piece::discard() {
    if (ended)
        return;
    ended = true;
    written = 0;
    // The cut below must not meet the bytes before these still on their way, nor their digest
    // be taken up again from an older state.
    if (previous)
        owner.waitFor(*previous);
    // Nothing more reaches the file after this, so that the cut below holds.
    writer->cancel();
    // The digest has taken in some of the dropped bytes.
    owner.forgetDigest(upload.id);
    // Left as they are if this fails: the next piece, or the next start, cuts them off.
    (void)::ftruncate(descriptor, static_cast<off_t>(upload.offset));
}

void PartialUploads::Piece::release() {
    writer.reset();
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    std::lock_guard guard(owner.mutex);
    owner.busy.erase(upload.id);
    owner.pieceEnded.notify_all();
}

bool PartialUploads::remove(std::string_view id) {
    if (!validId(id))
        return false;
    std::shared_ptr<Piece::Closing> pending;
    {
        std::lock_guard guard(mutex);
        pending = closingOf(id);
    }
    // Its state would come back once written.
    if (pending)
        waitFor(*pending);
    // Stopped once out of the lock.
    std::shared_ptr<RunningDigest> dropped;
    std::lock_guard guard(mutex);
    if (busy.contains(id) || !regularSize(statePath(id)))
        return false;
    removeFiles(id);
    if (const auto last = progress.find(id); last != progress.end())
        progress.erase(last);
    if (const auto kept = digests.find(id); kept != digests.end()) {
        dropped = std::move(kept->second);
        digests.erase(kept);
    }
    return true;
}

void PartialUploads::removeFiles(std::string_view id) {
    // The state first: without it, the bytes are never used again.
    ::unlink(statePath(id).c_str());
    ::unlink(bytesPath(id).c_str());
    syncFolder(folder);
}

std::vector<std::string> PartialUploads::ids() const {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == idLength + stateSuffix.size() && name.ends_with(stateSuffix) &&
            validId(std::string_view(name).substr(0, idLength)))
            found.push_back(name.substr(0, idLength));
    }
    return found;
}

std::size_t PartialUploads::removeExpired(std::int64_t now) {
    std::size_t removed = 0;
    for (const std::string& id : ids()) {
        const auto upload = stateOf(id);
        if (upload && upload->expires <= now && remove(id))
            ++removed;
    }
    return removed;
}

bool PartialUploads::makeRoom(std::int64_t account, std::size_t limit) {
    std::vector<std::pair<std::int64_t, std::string>> own;
    for (const std::string& id : ids()) {
        const auto upload = stateOf(id);
        if (upload && upload->account == account)
            own.emplace_back(upload->expires, id);
    }
    std::sort(own.begin(), own.end());
    std::size_t held = own.size();
    for (const auto& [expires, id] : own) {
        if (held < limit)
            break;
        if (remove(id))
            --held;
    }
    return held < limit;
}

std::uint64_t PartialUploads::awaited(std::int64_t account,
                                      std::optional<std::int64_t> activeSince) {
    std::uint64_t total = 0;
    for (const std::string& id : ids()) {
        if (activeSince) {
            std::lock_guard guard(mutex);
            const auto last = progress.find(id);
            if (!busy.contains(id) && (last == progress.end() || last->second < *activeSince))
                continue;
        }
        const auto upload = stateOf(id);
        if (upload && (account == 0 || upload->account == account))
            total += upload->length - upload->offset;
    }
    return total;
}

void PartialUploads::progressed(std::string_view id, std::int64_t now) {
    std::lock_guard guard(mutex);
    const auto last = progress.find(id);
    if (last == progress.end())
        progress.emplace(std::string(id), now);
    else
        last->second = std::max(last->second, now);
}
