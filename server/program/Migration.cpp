#include "Migration.h"

#include "ContentDigest.h"
#include "FileDescriptor.h"
#include "SqliteRecordStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t pageSize = 256;
constexpr std::size_t pieceSize = 1 << 20;
// Below every photo's id: the service gives ids from 1, but records edited by something else
// may hold 0 or less, and such a photo is moved as any other.
constexpr std::int64_t belowEveryId = std::numeric_limits<std::int64_t>::min();

// A folder of the data folder, `name` in `folder`, not through a link: what lies in the data
// folder is the old service's, and a link there must not bring in files from elsewhere. -1
// otherwise.
int openSourceFolder(int folder, const char* name) {
    return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A file of the data folder, `name` in `folder`, opened for reading: a regular file only (a
// FIFO put in its place must not hold the move up), not through a link, and without touching
// its access time where the file's owner allows it. -1 otherwise.
int openSourceFile(int folder, const std::string& name, struct stat& status) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int descriptor = ::openat(folder, name.c_str(), flags | O_NOATIME);
    if (descriptor < 0 && errno == EPERM)
        descriptor = ::openat(folder, name.c_str(), flags);
    if (descriptor >= 0 && (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(descriptor);
        errno = EINVAL;
        return -1;
    }
    return descriptor;
}

// Reads the whole of an open file piece by piece into `sink`; false when reading or the sink
// failed.
template <class Sink> bool readPieces(int descriptor, Sink&& sink) {
    const auto piece = std::make_unique<char[]>(pieceSize);
    for (;;) {
        const ssize_t count = ::read(descriptor, piece.get(), pieceSize);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        if (!sink(std::string_view(piece.get(), static_cast<std::size_t>(count))))
            return false;
    }
}

bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Copies the regular file `name` of `folder` (said as `from`) to a new one (0600); `missing`
// tells that there was none to copy.
bool copyFile(int folder, const std::string& name, const fs::path& from, const fs::path& to,
              bool& missing, std::string& error) {
    struct stat status {};
    const int input = openSourceFile(folder, name, status);
    missing = input < 0 && errno == ENOENT;
    if (input < 0) {
        error =
            missing ? "there is no " + from.string() : from.string() + " is not a readable file";
        return false;
    }
    const int output = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool copied =
        output >= 0 &&
        readPieces(input, [output](std::string_view piece) { return writeAll(output, piece); }) &&
        ::fsync(output) == 0;
    if (output >= 0)
        ::close(output);
    ::close(input);
    if (!copied)
        error = "cannot copy " + from.string() + " to " + to.string();
    return copied;
}

std::string megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1 << 19)) >> 20) + " MiB";
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::unique_ptr<RecordStore> Migration::openSource(const fs::path& from, const fs::path& scratch,
                                                   std::string& error) {
    const fs::path records = from / "records.sqlite";
    const fs::path copy = scratch / "records.sqlite";
    bool missing = false;
    // The folder as it was named; what lies in it is opened without following links.
    const FileDescriptor folder(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool copied =
        folder && copyFile(folder.get(), "records.sqlite", records, copy, missing, error);
    if (!copied) {
        if (missing || !folder)
            error = "there is no records.sqlite in " + from.string() +
                    ": --from takes the data folder of a service that ran on one machine";
        return nullptr;
    }
    // Transactions the service committed but had not yet written into the file itself.
    if (!copyFile(folder.get(), "records.sqlite-wal", fs::path(records.string() + "-wal"),
                  fs::path(copy.string() + "-wal"), missing, error) &&
        !missing)
        return nullptr;
    std::string why;
    auto store = SqliteRecordStore::open(copy, why);
    if (!store) {
        // Said of the data folder's file, not of the copy.
        for (std::size_t at = why.find(copy.string()); at != std::string::npos;
             at = why.find(copy.string(), at + records.string().size()))
            why.replace(at, copy.string().size(), records.string());
        error = why;
    }
    return store;
}

Migration::Migration(RecordStore& source, fs::path from, RecordStore& target, ByteStore& bytes,
                     std::ostream& progress)
    : source(source), from(std::move(from)), target(target), bytes(bytes), progress(progress) {}

bool Migration::run(std::string& error) {
    std::vector<RecordStore::AccountRecord> accounts;
    if (!source.allAccounts(accounts)) {
        error = "cannot read the accounts of " + (from / "records.sqlite").string();
        return false;
    }
    if (!openFolders(error))
        return false;
    const auto highest = source.highestPhotoId();
    if (!highest) {
        error = "cannot read the photos of " + (from / "records.sqlite").string();
        return false;
    }
    for (std::int64_t after = belowEveryId;;) {
        std::vector<RecordStore::PhotoRecord> page;
        if (!source.photosAfter(after, pageSize, page)) {
            error = "cannot read the photos of " + (from / "records.sqlite").string();
            return false;
        }
        if (page.empty())
            break;
        for (const auto& photo : page)
            bytesInSource += photo.photo.size;
        photosInSource += page.size();
        after = page.back().id;
    }
    // The one id that no page starts below; refused rather than left behind unsaid.
    if (source.photo(belowEveryId)) {
        error = "photo " + std::to_string(belowEveryId) + " of " +
                (from / "records.sqlite").string() + " has an id that cannot be moved";
        return false;
    }
    if (!checkTarget(accounts, error) || !moveAccounts(accounts, error))
        return false;
    // Before any photo: the service, started on the target, must give none of these ids.
    if (!target.reserveIds(*highest)) {
        error = "cannot set the target's next ids";
        return false;
    }
    progress << "lumivista-server: moving " << photosInSource << " photos ("
             << megabytes(bytesInSource) << ") of " << accounts.size() << " accounts" << std::endl;
    lastTold = secondsNow();

    for (std::int64_t after = belowEveryId;;) {
        std::vector<RecordStore::PhotoRecord> page;
        std::vector<RecordStore::PhotoRecord> there;
        if (!source.photosAfter(after, pageSize, page) ||
            !target.photosAfter(after, pageSize, there)) {
            error = "cannot read the photos' records";
            return false;
        }
        if (page.empty())
            break;
        const std::int64_t last = page.back().id;
        for (RecordStore::PhotoRecord& photo : page) {
            const bool moved =
                std::any_of(there.begin(), there.end(), [&](const RecordStore::PhotoRecord& kept) {
                    return kept.id == photo.id;
                });
            if (moved) {
                ++done.photosThere;
                continue;
            }
            if (!movePhoto(std::move(photo), error))
                return false;
            tell(false);
        }
        after = last;
    }
    if (!target.reserveIds(*highest)) {
        error = "cannot set the target's next ids";
        return false;
    }
    tell(true);
    progress << "lumivista-server: moved " << done.accounts << " accounts and " << done.photos
             << " photos (" << megabytes(done.bytes) << ", " << done.thumbnails << " thumbnails); "
             << done.photosThere << " photos were there already" << std::endl;
    if (!done.damaged.empty()) {
        progress << "lumivista-server: " << done.damaged.size()
                 << " photos not moved: their bytes in " << (from / "photos").string()
                 << " are missing or not as their records say (ids";
        constexpr std::size_t named = 100;
        for (std::size_t at = 0; at < std::min(named, done.damaged.size()); ++at)
            progress << " " << done.damaged[at];
        if (done.damaged.size() > named)
            progress << " and " << done.damaged.size() - named << " more";
        progress << ")" << std::endl;
    }
    return true;
}

bool Migration::openFolders(std::string& error) {
    const FileDescriptor folder(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        error = "cannot open " + from.string();
        return false;
    }
    // No photos/ at all: every photo is missing, and said so at the end. Anything else in
    // its place (a link above all) is refused before anything is moved.
    photos.reset(openSourceFolder(folder.get(), "photos"));
    if (!photos && errno != ENOENT) {
        error = (from / "photos").string() +
                " is not a folder (a link there is not followed: the move takes only what "
                "lies in the data folder)";
        return false;
    }
    // Thumbnails are made again where missing: one behind a link is left to that.
    thumbnails.reset(openSourceFolder(folder.get(), "thumbnails"));
    return true;
}

bool Migration::checkTarget(const std::vector<RecordStore::AccountRecord>& accounts,
                            std::string& error) {
    const std::string refusal =
        "the target already holds records that did not come from " + from.string() + " (";
    const std::string advice = "); move into an empty database and store";
    std::vector<RecordStore::AccountRecord> present;
    if (!target.allAccounts(present)) {
        error = "cannot read the target's accounts";
        return false;
    }
    std::map<std::int64_t, const RecordStore::AccountRecord*> byId;
    for (const auto& account : accounts)
        byId[account.id] = &account;
    for (const auto& account : present) {
        const auto found = byId.find(account.id);
        // The hash's salt tells one service's account from another's of the same name.
        if (found == byId.end() || found->second->name != account.name ||
            found->second->email != account.email ||
            found->second->passwordHash != account.passwordHash) {
            error = refusal + "account " + std::to_string(account.id) + advice;
            return false;
        }
    }
    for (std::int64_t after = belowEveryId;;) {
        std::vector<RecordStore::PhotoRecord> page;
        if (!target.photosAfter(after, pageSize, page)) {
            error = "cannot read the target's photos";
            return false;
        }
        if (page.empty())
            return true;
        for (const auto& photo : page) {
            std::vector<RecordStore::PhotoRecord> same;
            if (photo.id == belowEveryId) {
                error = refusal + "photo " + std::to_string(photo.id) + advice;
                return false;
            }
            if (!source.photosAfter(photo.id - 1, 1, same)) {
                error = "cannot read the photos of " + (from / "records.sqlite").string();
                return false;
            }
            if (same.empty() || same.front().id != photo.id ||
                same.front().photo.account != photo.photo.account ||
                same.front().photo.fileName != photo.photo.fileName ||
                same.front().photo.size != photo.photo.size) {
                error = refusal + "photo " + std::to_string(photo.id) + advice;
                return false;
            }
        }
        after = page.back().id;
    }
}

bool Migration::moveAccounts(const std::vector<RecordStore::AccountRecord>& accounts,
                             std::string& error) {
    for (const auto& account : accounts) {
        switch (target.copyAccount(account)) {
        case RecordStore::Copying::Copied:
            ++done.accounts;
            break;
        case RecordStore::Copying::AlreadyThere:
            break;
        case RecordStore::Copying::Differs:
            error = "the target holds another account with the id or name of account " +
                    std::to_string(account.id);
            return false;
        case RecordStore::Copying::Failed:
            error = "cannot copy account " + std::to_string(account.id) + " to the target";
            return false;
        }
    }
    // The attempts left to those guessing passwords: a move does not give them more.
    std::vector<std::pair<std::string, RecordStore::Attempts>> attempts;
    if (!source.allAttempts(attempts)) {
        error = "cannot read the password attempts of " + (from / "records.sqlite").string();
        return false;
    }
    for (const auto& [subject, left] : attempts) {
        if (!target.saveAttempts(subject, left, 0)) {
            error = "cannot copy the password attempts to the target";
            return false;
        }
    }
    return true;
}

bool Migration::movePhoto(RecordStore::PhotoRecord photo, std::string& error) {
    struct stat status {};
    const int input =
        photos ? openSourceFile(photos.get(), std::to_string(photo.id) + ".photo", status) : -1;
    if (input < 0 || static_cast<std::uint64_t>(status.st_size) != photo.photo.size) {
        if (input >= 0)
            ::close(input);
        done.damaged.push_back(photo.id);
        return true;
    }
    auto upload = bytes.beginUpload();
    if (!upload) {
        ::close(input);
        error = "cannot begin storing the bytes of photo " + std::to_string(photo.id);
        return false;
    }
    if (!upload->reserve(photo.photo.size, 0)) {
        ::close(input);
        error = "not enough free space for photo " + std::to_string(photo.id) + " (" +
                megabytes(photo.photo.size) + ")";
        return false;
    }
    ContentDigest digest;
    bool written = true;
    const bool read = readPieces(input, [&](std::string_view piece) {
        digest.add(piece);
        written = upload->write(piece);
        return written;
    });
    ::close(input);
    if (!written || !upload->finish()) {
        error = "cannot store the bytes of photo " + std::to_string(photo.id);
        return false;
    }
    const std::string sha256 = digest.finish();
    if (!read || upload->size() != photo.photo.size || sha256.empty() ||
        (!photo.photo.sha256.empty() && photo.photo.sha256 != sha256)) {
        done.damaged.push_back(photo.id);
        return true;
    }
    photo.photo.sha256 = sha256;
    // Two photos of one account with the same content, which records from before the
    // digests were kept may hold: the second keeps no digest, as the digest is unique.
    std::int64_t same = 0;
    switch (target.findPhotoByContent(photo.photo.account, sha256, same)) {
    case RecordStore::Lookup::Found:
        if (same != photo.id)
            photo.photo.sha256.clear();
        break;
    case RecordStore::Lookup::Missing:
        break;
    case RecordStore::Lookup::Failed:
        error = "cannot read the target's photos";
        return false;
    }
    // Into a store of objects, the bytes go before the record that names them; an object sent
    // by a run that was stopped before its record is swept away later.
    if (!bytes.send(*upload)) {
        error = "cannot send the bytes of photo " + std::to_string(photo.id) + " to the store";
        return false;
    }
    photo.photo.objectKey = upload->objectKey();
    if (!bytes.keep(*upload, photo.id)) {
        error = "cannot keep the bytes of photo " + std::to_string(photo.id);
        return false;
    }
    switch (target.copyPhoto(photo)) {
    case RecordStore::Copying::Copied:
        // A store of objects finds the thumbnail's place through the record.
        copyThumbnail(photo.id);
        ++done.photos;
        done.bytes += photo.photo.size;
        return true;
    case RecordStore::Copying::AlreadyThere:
        ++done.photosThere;
        return true;
    case RecordStore::Copying::Differs:
        error = "the target holds another photo with the id " + std::to_string(photo.id);
        return false;
    case RecordStore::Copying::Failed:
        break;
    }
    error = "cannot copy the record of photo " + std::to_string(photo.id) + " to the target";
    return false;
}

void Migration::copyThumbnail(std::int64_t id) {
    // Thumbnails are made again when missing: one that cannot be copied is left to that.
    const fs::path copy = bytes.thumbnailPath(id);
    const fs::path partial = copy.string() + ".moving";
    ::unlink(partial.c_str());
    bool missing = false;
    std::string ignored;
    const std::string name = std::to_string(id) + ".thumbnail";
    if (thumbnails &&
        copyFile(thumbnails.get(), name, from / "thumbnails" / name, partial, missing, ignored) &&
        ::rename(partial.c_str(), copy.c_str()) == 0) {
        // Into a store of objects it goes beside the photo, for every instance.
        if (bytes.keepThumbnail(id))
            ++done.thumbnails;
        return;
    }
    ::unlink(partial.c_str());
}

void Migration::tell(bool now) {
    const std::int64_t seconds = secondsNow();
    if (!now && seconds - lastTold < 5)
        return;
    lastTold = seconds;
    const std::size_t handled = done.photos + done.photosThere + done.damaged.size();
    progress << "lumivista-server: " << handled << " of " << photosInSource << " photos ("
             << megabytes(done.bytes) << " moved)" << std::endl;
}
