/*
 * Keeps the publishing queue in an SQLite file: pictures waiting or asked about, files settled by
 * their identity, the newest published paths, and a single watch-point time. Opening reads the
 * file's header before touching it, switches to write-ahead logging, then makes the tables of an
 * empty file or upgrades an older one a version at a time, and refuses a file that is foreign or
 * newer. Each method prepares its own statement on the one connection. The methods that write
 * several rows or tables (add, settle, publish, answer) do it inside one transaction and return
 * before the commit on any failure.
 */
#include "QueueStore.h"

#include "SqliteStatement.h"
#include "XdgFolders.h"

#include <iterator>
#include <sqlite3.h>

namespace queue {

namespace {

using sqlite::OpenError;
using sqlite::OpenProblem;
using sqlite::Statement;

// Marks the file as ours in its header ("LMVQ"), so that another program's database in its
// place is told apart from an empty file and left alone.
constexpr std::int64_t applicationId = 0x4C4D5651;
// The newest layout. The static_assert below ties it to the number of steps in upgrades, so
// raising it needs a new step there.
constexpr std::int64_t schemaVersion = 6;

// The words that the checks here and the shared sqlite helpers put into error messages about this
// file.
const sqlite::DatabaseNames queueNames{"the queue's folder", "the queue file",
                                       "a publishing queue"};

// A new file gets this final layout at once and is stamped with schemaVersion, so it has to agree
// with what a version-1 file becomes after every step in upgrades.
constexpr const char* schema = R"sql(
CREATE TABLE pictures (
    id INTEGER PRIMARY KEY AUTOINCREMENT, -- the order pictures came in, never used twice
    path BLOB NOT NULL,                   -- the name's bytes, which need not be UTF-8
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    state INTEGER NOT NULL,
    attempts INTEGER NOT NULL,
    next_attempt_ms INTEGER NOT NULL,
    last_error TEXT NOT NULL,
    added_ms INTEGER NOT NULL,
    resume_url TEXT NOT NULL DEFAULT '', -- the service's address of a large file sent in pieces
    resume_offset INTEGER NOT NULL DEFAULT 0 -- the bytes of it the service confirmed last
);
CREATE INDEX pictures_by_file ON pictures (device, inode);
CREATE INDEX pictures_by_path ON pictures (path);
CREATE INDEX questions ON pictures (path) WHERE state = 5;
CREATE TABLE settled (
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    settled_ms INTEGER NOT NULL,
    PRIMARY KEY (device, inode)
);
CREATE TABLE watch_point (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    reached_ms INTEGER NOT NULL
);
CREATE TABLE published (
    id INTEGER PRIMARY KEY AUTOINCREMENT, -- the order they were published in
    path BLOB NOT NULL,
    published_ms INTEGER NOT NULL
);
)sql";

// What each version adds to the one before, from version 1 on: a file is brought up to date
// one step at a time, in one transaction.
constexpr const char* upgrades[] = {
    // 2: a catch-up asks the file whether a picture it found is queued, by its path.
    "CREATE INDEX IF NOT EXISTS pictures_by_path ON pictures (path)",
    // 3: a large file is sent in pieces, and goes on from the last one after a restart.
    "ALTER TABLE pictures ADD COLUMN resume_url TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE pictures ADD COLUMN resume_offset INTEGER NOT NULL DEFAULT 0",
    // 4: a question not answered yet is kept as a row in state 5 (Asking), and the watch point
    // asks whether any is, at every move.
    "CREATE INDEX IF NOT EXISTS questions ON pictures (path) WHERE state = 5",
    // 5: the last pictures published are shown again after a restart.
    "CREATE TABLE IF NOT EXISTS published (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "path BLOB NOT NULL, published_ms INTEGER NOT NULL)",
    // 6: a picture refused for good is kept in state 6. No table changes: the version is what
    // tells an older program, which would send such a picture again, to leave the file alone.
    "",
};
// One step for each version after 1: a file at version v runs from upgrades[v - 1] onward.
static_assert(std::size(upgrades) == schemaVersion - 1);

// The questions are looked up by their state written out as 5 in the statements, which SQLite
// needs to use the index of the questions alone.
static_assert(static_cast<int>(PictureState::Asking) == 5);

// The order pictureAt reads by index, so a column added here must be read there at the same
// position.
constexpr const char* columns = "id, path, device, inode, size, modified_ns, state, attempts, "
                                "next_attempt_ms, last_error, added_ms, resume_url, resume_offset";

// A row selected with the columns above.
QueuedPicture pictureAt(const Statement& select) {
    QueuedPicture picture;
    picture.id = select.integerAt(0);
    picture.path = select.bytesAt(1);
    // Device and inode are cast back to unsigned, the reverse of the signed cast that add and
    // update make when they bind them.
    picture.file = {static_cast<std::uint64_t>(select.integerAt(2)),
                    static_cast<std::uint64_t>(select.integerAt(3)), select.integerAt(4),
                    select.integerAt(5)};
    const std::int64_t state = select.integerAt(6);
    // A state this build does not know (a hand-edited file) waits like a new picture.
    picture.state = state >= 0 && state <= static_cast<int>(PictureState::RefusedForGood)
                        ? static_cast<PictureState>(state)
                        : PictureState::Waiting;
    picture.attempts = static_cast<int>(select.integerAt(7));
    picture.nextAttemptMs = select.integerAt(8);
    picture.lastError = select.bytesAt(9);
    picture.addedMs = select.integerAt(10);
    picture.resumeUrl = select.bytesAt(11);
    picture.resumeOffset = select.integerAt(12);
    return picture;
}

// Fills error only when the caller passed one, and always returns false so that a check can return
// its result directly.
bool fail(OpenError* error, OpenProblem problem, std::string reason) {
    if (error)
        *error = {problem, std::move(reason)};
    return false;
}

// Reads what the file holds before anything is written to it: a file this build cannot read
// must stay exactly as it was.
bool checkVersion(sqlite3* database, OpenError* error, bool& empty, std::int64_t& version) {
    // One row of three values: the header's application id, its user version, and how many schema
    // objects exist. No objects means an empty file, whatever the header holds.
    Statement header(database, "SELECT (SELECT application_id FROM pragma_application_id), "
                               "(SELECT user_version FROM pragma_user_version), "
                               "(SELECT count(*) FROM sqlite_master)");
    if (header.step() != SQLITE_ROW)
        return sqlite::failWithDatabase(error, database, queueNames);
    const std::int64_t foundId = header.integerAt(0);
    const std::int64_t foundVersion = header.integerAt(1);
    version = foundVersion;
    empty = header.integerAt(2) == 0;
    // A file with tables but another id belongs to something else. An empty file may carry any id,
    // since makeTables stamps it.
    if (!empty && foundId != applicationId) {
        return fail(error, OpenProblem::WrongKind,
                    queueNames.file + " is not " + queueNames.kind + " (it holds other tables)");
    }
    // A newer file is refused rather than read, so this build never writes into a layout it does
    // not know.
    if (foundVersion > schemaVersion) {
        return fail(error, OpenProblem::WrongKind,
                    queueNames.file + " was made by a later version of Lumivista");
    }
    // Tables with the right id but version 0 were never stamped, so no upgrade step can be chosen
    // for them.
    if (!empty && foundVersion < 1) {
        return fail(error, OpenProblem::WrongKind,
                    queueNames.file + " is not " + queueNames.kind + " (it has no version)");
    }
    return true;
}

// Brings a file of an earlier version up to this one, in place and all at once.
bool upgrade(sqlite3* database, OpenError* error) {
    sqlite::Transaction transaction(database);
    if (!transaction.begun())
        return sqlite::failWithDatabase(error, database, queueNames);
    // Another program may have brought it up to date, or further, since the look before.
    bool empty = false;
    std::int64_t version = 0;
    if (!checkVersion(database, error, empty, version))
        return false;
    // An empty file is left to makeTables, and a file already at this version needs nothing.
    if (empty || version == schemaVersion)
        return true;
    // Each step takes the file from version step to step + 1. A version-3 file runs upgrades[2],
    // [3] and [4] and ends at 6; the empty last step still leads on to the stamp.
    for (std::int64_t step = version; step < schemaVersion; ++step) {
        if (!sqlite::execute(database, upgrades[step - 1]))
            return sqlite::failWithDatabase(error, database, queueNames);
    }
    // The stamp is written only after every step has succeeded, inside the same transaction, so a
    // failed step returns before anything is committed.
    const std::string stamp = "PRAGMA user_version = " + std::to_string(schemaVersion);
    if (!sqlite::execute(database, stamp.c_str()) || !transaction.commit())
        return sqlite::failWithDatabase(error, database, queueNames);
    return true;
}

// Makes the tables of an empty file; version tells what the file holds afterwards.
bool makeTables(sqlite3* database, OpenError* error, std::int64_t& version) {
    sqlite::Transaction transaction(database);
    if (!transaction.begun())
        return sqlite::failWithDatabase(error, database, queueNames);
    // Another program may have made the tables since the look before.
    bool empty = false;
    if (!checkVersion(database, error, empty, version))
        return false;
    // Tables made by another program in the meantime are kept. version then holds what they were
    // stamped with, and setUp upgrades from there if it is older.
    if (!empty)
        return true;
    // The id and the version are written in the same transaction as the tables, so a file that has
    // these tables also has both stamps.
    const std::string stamp = "PRAGMA application_id = " + std::to_string(applicationId) +
                              "; PRAGMA user_version = " + std::to_string(schemaVersion);
    if (!sqlite::execute(database, schema) || !sqlite::execute(database, stamp.c_str()) ||
        !transaction.commit()) {
        return sqlite::failWithDatabase(error, database, queueNames);
    }
    version = schemaVersion;
    return true;
}

bool setUp(sqlite3* database, OpenError* error) {
    bool empty = false;
    std::int64_t version = 0;
    if (!checkVersion(database, error, empty, version))
        return false;
    // Write-ahead logging lets a reader (the sqlite3 shell, say) look while the program writes;
    // FULL makes each commit reach the disk before it returns, in this mode too.
    if (!sqlite::execute(database, "PRAGMA journal_mode = WAL") ||
        !sqlite::execute(database, "PRAGMA synchronous = FULL")) {
        return sqlite::failWithDatabase(error, database, queueNames);
    }
    if (empty && !makeTables(database, error, version))
        return false;
    // A file that makeTables found already made by another program may still be older, hence the
    // version check after it as well.
    return version == schemaVersion || upgrade(database, error);
}

} // namespace

std::filesystem::path QueueStore::defaultPath() {
    // The file lies in the program's own folder under the base folder that XdgBaseFolder picks for
    // XDG_STATE_HOME, with .local/state given as its fallback.
    return XdgBaseFolder("XDG_STATE_HOME", ".local/state") / "lumivista" / "queue.sqlite";
}

std::unique_ptr<QueueStore> QueueStore::open(const std::filesystem::path& file,
                                             sqlite::OpenError* error,
                                             std::chrono::milliseconds busyTimeout) {
    sqlite3* database = sqlite::openPrivateDatabase(file, true, busyTimeout, queueNames, error);
    if (!database)
        return nullptr;
    // A database that opened but failed its checks is closed here, since no QueueStore takes it
    // over.
    if (!setUp(database, error)) {
        sqlite3_close(database);
        return nullptr;
    }
    return std::unique_ptr<QueueStore>(new QueueStore(database));
}

// The store holds the connection from open onward and closes it when destroyed.
QueueStore::QueueStore(sqlite3* database) : database(database) {}

QueueStore::~QueueStore() {
    sqlite3_close(database);
}

bool QueueStore::add(std::span<QueuedPicture> pictures) {
    sqlite::Transaction transaction(database);
    // The id column is left out, so SQLite chooses each id and any id a picture carries in is
    // ignored.
    Statement insert(database, "INSERT INTO pictures (path, device, inode, size, modified_ns, "
                               "state, attempts, next_attempt_ms, last_error, added_ms, "
                               "resume_url, resume_offset) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!transaction.begun())
        return false;
    std::vector<std::int64_t> ids;
    ids.reserve(pictures.size());
    for (const QueuedPicture& picture : pictures) {
        insert.blob(1, picture.path)
            .integer(2, static_cast<std::int64_t>(picture.file.device))
            .integer(3, static_cast<std::int64_t>(picture.file.inode))
            .integer(4, picture.file.size)
            .integer(5, picture.file.modifiedNs)
            .integer(6, static_cast<int>(picture.state))
            .integer(7, picture.attempts)
            .integer(8, picture.nextAttemptMs)
            .text(9, picture.lastError)
            .integer(10, picture.addedMs)
            .text(11, picture.resumeUrl)
            .integer(12, picture.resumeOffset);
        if (insert.step() != SQLITE_DONE)
            return false;
        // Collected rather than written back at once, so a failure later in the group leaves every
        // picture's id as it came in.
        ids.push_back(sqlite3_last_insert_rowid(database));
        // Reset so that the same prepared statement takes the next picture's values.
        insert.reset();
    }
    if (!transaction.commit())
        return false;
    // Ids are handed out only once the whole group has landed.
    for (std::size_t index = 0; index < pictures.size(); ++index)
        pictures[index].id = ids[index];
    return true;
}

// On a failed read the vector is emptied again, so the caller never gets part of the queue.
bool QueueStore::readAll(std::vector<QueuedPicture>& pictures) const {
    pictures.clear();
    if (!readEach(
            [&pictures](QueuedPicture& picture) { pictures.push_back(std::move(picture)); })) {
        pictures.clear();
        return false;
    }
    return true;
}

// Rows come in id order, the order pictures were added in. The callback gets a mutable picture it
// may move from, and rows before a failure have already been passed to it when false comes back.
bool QueueStore::readEach(const std::function<void(QueuedPicture&)>& each) const {
    Statement select(database,
                     (std::string("SELECT ") + columns + " FROM pictures ORDER BY id").c_str());
    int status = SQLITE_ROW;
    while ((status = select.step()) == SQLITE_ROW) {
        QueuedPicture picture = pictureAt(select);
        each(picture);
    }
    return status == SQLITE_DONE;
}

void QueueStore::releaseMemory() {
    // Asks SQLite to free what memory this connection can spare; the stored data is unchanged.
    sqlite3_db_release_memory(database);
}

bool QueueStore::countPictures(std::size_t& count) const {
    Statement select(database, "SELECT count(*) FROM pictures");
    if (select.step() != SQLITE_ROW)
        return false;
    count = std::size_t(select.integerAt(0));
    return true;
}

bool QueueStore::readOne(std::int64_t id, QueuedPicture& picture) const {
    Statement select(database,
                     (std::string("SELECT ") + columns + " FROM pictures WHERE id = ?1").c_str());
    // False both when no row has this id and when the read fails.
    if (select.integer(1, id).step() != SQLITE_ROW)
        return false;
    picture = pictureAt(select);
    return true;
}

// Queued either by this path, or as the same file under another name: device, inode, size and
// modification time all equal. Either half alone is enough, and the LIMIT stops at the first row
// found.
bool QueueStore::isQueued(const std::string& path, const FileIdentity& file) const {
    Statement select(database, "SELECT 1 FROM pictures WHERE path = ?1 UNION ALL "
                               "SELECT 1 FROM pictures WHERE device = ?2 AND inode = ?3 AND "
                               "size = ?4 AND modified_ns = ?5 LIMIT 1");
    select.blob(1, path)
        .integer(2, static_cast<std::int64_t>(file.device))
        .integer(3, static_cast<std::int64_t>(file.inode))
        .integer(4, file.size)
        .integer(5, file.modifiedNs);
    return select.step() == SQLITE_ROW;
}

bool QueueStore::update(const QueuedPicture& picture) {
    Statement write(database, "UPDATE pictures SET path = ?2, device = ?3, inode = ?4, size = ?5, "
                              "modified_ns = ?6, state = ?7, attempts = ?8, next_attempt_ms = ?9, "
                              "last_error = ?10, resume_url = ?11, resume_offset = ?12 "
                              "WHERE id = ?1");
    write.integer(1, picture.id)
        .blob(2, picture.path)
        .integer(3, static_cast<std::int64_t>(picture.file.device))
        .integer(4, static_cast<std::int64_t>(picture.file.inode))
        .integer(5, picture.file.size)
        .integer(6, picture.file.modifiedNs)
        .integer(7, static_cast<int>(picture.state))
        .integer(8, picture.attempts)
        .integer(9, picture.nextAttemptMs)
        .text(10, picture.lastError)
        .text(11, picture.resumeUrl)
        .integer(12, picture.resumeOffset);
    // Exactly one row must change, so a picture whose row has been removed in the meantime gives
    // false.
    return write.step() == SQLITE_DONE && sqlite3_changes(database) == 1;
}

// True also when no row has the id, since a DELETE that matches nothing still ends in SQLITE_DONE.
bool QueueStore::remove(std::int64_t id) {
    Statement erase(database, "DELETE FROM pictures WHERE id = ?1");
    return erase.integer(1, id).step() == SQLITE_DONE;
}

// Removing the queued row and marking the file settled commit together. An id of 0 skips the
// removal, for a file with no row in the queue.
bool QueueStore::settle(std::int64_t id, const FileIdentity& file, std::int64_t settledMs) {
    sqlite::Transaction transaction(database);
    if (!transaction.begun())
        return false;
    if (id != 0 && !remove(id))
        return false;
    return keepSettled(file, settledMs) && transaction.commit();
}

bool QueueStore::publish(std::int64_t id, const FileIdentity& file, const std::string& path,
                         std::int64_t publishedMs) {
    sqlite::Transaction transaction(database);
    // The file is marked settled at the publishing time, in the same transaction as the removal
    // and the published entry.
    if (!transaction.begun() || !remove(id) || !keepSettled(file, publishedMs))
        return false;
    Statement keep(database, "INSERT INTO published (path, published_ms) VALUES (?1, ?2)");
    if (keep.blob(1, path).integer(2, publishedMs).step() != SQLITE_DONE)
        return false;
    // Cuts the list down to the newest publishedKept rows by id: with publishedKept 3 and ids 1 to
    // 4, only row 1 goes.
    Statement trim(database, "DELETE FROM published WHERE id NOT IN "
                             "(SELECT id FROM published ORDER BY id DESC LIMIT ?1)");
    if (trim.integer(1, static_cast<std::int64_t>(publishedKept)).step() != SQLITE_DONE)
        return false;
    return transaction.commit();
}

// Oldest first, and emptied again on a failed read.
bool QueueStore::readPublished(std::vector<PublishedPicture>& published) const {
    published.clear();
    Statement select(database, "SELECT path, published_ms FROM published ORDER BY id");
    int status = SQLITE_ROW;
    while ((status = select.step()) == SQLITE_ROW)
        published.push_back({select.bytesAt(0), select.integerAt(1)});
    if (status != SQLITE_DONE) {
        published.clear();
        return false;
    }
    return true;
}

// One row per device and inode. Settling the same file again replaces its size, modification time
// and settled time, so wasSettled matches only the content settled last.
bool QueueStore::keepSettled(const FileIdentity& file, std::int64_t settledMs) {
    Statement keep(database, "INSERT INTO settled (device, inode, size, modified_ns, settled_ms) "
                             "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (device, inode) DO UPDATE "
                             "SET size = excluded.size, modified_ns = excluded.modified_ns, "
                             "settled_ms = excluded.settled_ms");
    keep.integer(1, static_cast<std::int64_t>(file.device))
        .integer(2, static_cast<std::int64_t>(file.inode))
        .integer(3, file.size)
        .integer(4, file.modifiedNs)
        .integer(5, settledMs);
    return keep.step() == SQLITE_DONE;
}

// Adds an unanswered question in state 5 for the path unless one is already waiting, so asking
// twice leaves one row and both calls return true. The resume columns take their defaults.
bool QueueStore::ask(const std::string& path, const FileIdentity& file, std::int64_t askedMs) {
    Statement insert(database, "INSERT INTO pictures (path, device, inode, size, modified_ns, "
                               "state, attempts, next_attempt_ms, last_error, added_ms) "
                               "SELECT ?1, ?2, ?3, ?4, ?5, 5, 0, 0, '', ?6 WHERE NOT EXISTS "
                               "(SELECT 1 FROM pictures WHERE path = ?1 AND state = 5)");
    insert.blob(1, path)
        .integer(2, static_cast<std::int64_t>(file.device))
        .integer(3, static_cast<std::int64_t>(file.inode))
        .integer(4, file.size)
        .integer(5, file.modifiedNs)
        .integer(6, askedMs);
    return insert.step() == SQLITE_DONE;
}

bool QueueStore::answer(const std::string& path, const std::optional<FileIdentity>& declined,
                        std::int64_t settledMs) {
    sqlite::Transaction transaction(database);
    if (!transaction.begun())
        return false;
    // Only the oldest waiting question for the path is removed. With none waiting nothing is
    // deleted, and the answer still succeeds.
    Statement erase(database, "DELETE FROM pictures WHERE id = (SELECT id FROM pictures WHERE "
                              "path = ?1 AND state = 5 ORDER BY id LIMIT 1)");
    if (erase.blob(1, path).step() != SQLITE_DONE)
        return false;
    // A declined picture's file is kept as settled, so wasSettled matches it later.
    if (declined && !keepSettled(*declined, settledMs))
        return false;
    return transaction.commit();
}

// All four values must match, so a file written since it was settled no longer counts.
bool QueueStore::wasSettled(const FileIdentity& file) const {
    Statement select(database, "SELECT 1 FROM settled WHERE device = ?1 AND inode = ?2 AND "
                               "size = ?3 AND modified_ns = ?4");
    select.integer(1, static_cast<std::int64_t>(file.device))
        .integer(2, static_cast<std::int64_t>(file.inode))
        .integer(3, file.size)
        .integer(4, file.modifiedNs);
    return select.step() == SQLITE_ROW;
}

// Strictly before: a row settled exactly at pointMs stays.
bool QueueStore::forgetSettledBefore(std::int64_t pointMs) {
    Statement erase(database, "DELETE FROM settled WHERE settled_ms < ?1");
    return erase.integer(1, pointMs).step() == SQLITE_DONE;
}

// nullopt both before any point has been set and when the read fails.
std::optional<std::int64_t> QueueStore::watchPoint() const {
    Statement select(database, "SELECT reached_ms FROM watch_point WHERE id = 1");
    if (select.step() != SQLITE_ROW)
        return std::nullopt;
    return select.integerAt(0);
}

// The first call creates the single row. After that, while any question waits in state 5 the point
// can only move back: stored 1000 and new 2000 keeps 1000, while new 500 gives 500. With no
// question waiting, any value replaces it.
bool QueueStore::setWatchPoint(std::int64_t pointMs) {
    Statement write(database, "INSERT INTO watch_point (id, reached_ms) VALUES (1, ?1) "
                              "ON CONFLICT (id) DO UPDATE SET reached_ms = excluded.reached_ms "
                              "WHERE excluded.reached_ms < reached_ms OR NOT EXISTS "
                              "(SELECT 1 FROM pictures WHERE state = 5)");
    return write.integer(1, pointMs).step() == SQLITE_DONE;
}

} // namespace queue
