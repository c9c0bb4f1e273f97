#pragma once

#include "PrivateDatabase.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3;

namespace queue {

// Which file a picture is, and how it was when it was accepted: a rename keeps device and
// inode, and a file written again after it was accepted changes size or time.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // nanoseconds since the epoch

    bool operator==(const FileIdentity&) const = default;
    auto operator<=>(const FileIdentity&) const = default;
};

// Numbers as they are stored: keep them.
enum class PictureState : int {
    Waiting = 0,    // to be sent in its turn
    Sending = 1,    // sent when the program last stopped: sent again from its start
    Retrying = 2,   // failed; tried again at nextAttemptMs
    Unreadable = 3, // could not be opened; waits behind the others and is tried again
    Refused = 4,    // the service refused it; waits behind every other picture
    // The user was asked whether to publish it and has not answered: not queued. Asked again
    // after a restart; the watch point does not move past it meanwhile.
    Asking = 5,
    // The service said that trying it again cannot help: kept, listed, and not sent until the
    // user asks or its file changes.
    RefusedForGood = 6,
};

struct QueuedPicture {
    std::int64_t id = 0; // the order pictures came in; 0 until stored
    std::string path;    // the name as the file system has it: any bytes but NUL
    FileIdentity file;
    PictureState state = PictureState::Waiting;
    int attempts = 0;
    std::int64_t nextAttemptMs = 0; // milliseconds since the epoch; 0 for at once
    std::string lastError;
    std::int64_t addedMs = 0;
    // A large file sent in pieces: where the service keeps what it has of it, and how many of
    // its bytes the service confirmed last. Empty and 0 while none has been made.
    std::string resumeUrl;
    std::int64_t resumeOffset = 0;

    bool operator==(const QueuedPicture&) const = default;
};

// One of the last pictures published: its name when it went, and when that was (milliseconds
// since the epoch).
struct PublishedPicture {
    std::string path;
    std::int64_t publishedMs = 0;

    bool operator==(const PublishedPicture&) const = default;
};

// The pictures waiting to be published, kept in an SQLite file of their own so that quitting,
// a crash or a reboot loses none; and what the catch-up after downtime needs: how far watching
// reached, and the files already published or declined. Private like the settings hive (folder
// 0700, file 0600, links and others' files refused). Every write is one transaction, flushed to
// disk before it returns: the store belongs to one thread, never the interface thread's.
class QueueStore final {
public:
    // How many of the last pictures published are kept, for the status list to show again.
    static constexpr std::size_t publishedKept = 20;
    // How long a write waits for another connection (the sqlite3 shell, say) to let go.
    static constexpr std::chrono::milliseconds defaultBusyTimeout{5'000};

    // ${XDG_STATE_HOME:-$HOME/.local/state}/lumivista/queue.sqlite
    static std::filesystem::path defaultPath();

    // Opens the store, making it when missing; brings an earlier version's file up to date in
    // place. Null, with the reason in error, when the file cannot be read, is not a queue, or
    // was made by a later version; such a file is left exactly as it was.
    static std::unique_ptr<QueueStore>
    open(const std::filesystem::path& file, sqlite::OpenError* error = nullptr,
         std::chrono::milliseconds busyTimeout = defaultBusyTimeout);
    ~QueueStore();
    QueueStore(const QueueStore&) = delete;
    QueueStore& operator=(const QueueStore&) = delete;

    // Stores the pictures after every one stored before, in the order given, all or none, and
    // gives each its id.
    bool add(std::span<QueuedPicture> pictures);
    // Every picture waiting, and every question kept (state Asking), in the order they came in.
    bool readAll(std::vector<QueuedPicture>& pictures) const;
    // The same, each handed to each as it is read, so that a queue of a whole library is never
    // held whole; false when the rows could not all be read. each must not change the store.
    bool readEach(const std::function<void(QueuedPicture&)>& each) const;
    // How many rows readAll would give; false when that cannot be read.
    bool countPictures(std::size_t& count) const;
    // Lets go of the pages kept from the file: reading a large queue back fills the cache,
    // which the few rows changed later do not need.
    void releaseMemory();
    // The picture stored under id; false when there is none (or it cannot be read).
    bool readOne(std::int64_t id, QueuedPicture& picture) const;
    // Whether a picture is queued (or asked about) at path, or is the same unchanged file under
    // another name; a file that only took over the inode of one gone is not.
    bool isQueued(const std::string& path, const FileIdentity& file) const;
    // Writes back everything but the id and the time it was added.
    bool update(const QueuedPicture& picture);
    // Takes a picture off without a trace: the user took it off, or its file is gone.
    bool remove(std::int64_t id);
    // Takes a picture off as published (or, with id 0, only records a declined file), and keeps
    // its file's identity so that the catch-up never offers it again.
    bool settle(std::int64_t id, const FileIdentity& file, std::int64_t settledMs);
    // Keeps the question whether to publish the picture at path, asked and not answered yet, as
    // a row in state Asking after every row stored before; nothing when one about path is kept
    // already.
    bool ask(const std::string& path, const FileIdentity& file, std::int64_t askedMs);
    // The user answered the question about path: its row goes (the oldest, should there be
    // two). A declined file is remembered as settled in the same transaction.
    bool answer(const std::string& path, const std::optional<FileIdentity>& declined,
                std::int64_t settledMs);
    // Takes a picture off as published, as settle does, and keeps its name and publishedMs
    // among the last publishedKept published; the oldest beyond them goes.
    bool publish(std::int64_t id, const FileIdentity& file, const std::string& path,
                 std::int64_t publishedMs);
    // The last pictures published, oldest first.
    bool readPublished(std::vector<PublishedPicture>& published) const;
    bool wasSettled(const FileIdentity& file) const;
    // Forgets settled files older than the watch point: the catch-up no longer looks at them.
    bool forgetSettledBefore(std::int64_t pointMs);

    // The time up to which every new picture was seen; none before the first start.
    std::optional<std::int64_t> watchPoint() const;
    // While a question is kept (state Asking) the point moves back but not on, so that a catch-up
    // still finds the picture asked about when its row cannot bring it back (it was renamed
    // while the program was stopped). watchPoint() tells where the point is.
    bool setWatchPoint(std::int64_t pointMs);

private:
    explicit QueueStore(sqlite3* database);
    // Inside a transaction.
    bool keepSettled(const FileIdentity& file, std::int64_t settledMs);

    sqlite3* database;
};

} // namespace queue
