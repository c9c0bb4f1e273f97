/*
 * Keeps the service's accounts, terminals, password attempts and photo records in one SQLite file.
 * open creates the file, checks its user_version and brings older tables up to this build's schema
 * inside one transaction before any request is served. Every public method takes the member mutex,
 * since the connection is opened without SQLite's own locking, and the helpers skeletonTaken,
 * sameSizePhotos and photoByContent expect that lock to be held already. Writes of more than one
 * statement run in a Transaction that is committed only when each step succeeded, and an early
 * return leaves it uncommitted. Gallery and migration rows are read through recordRows, using the
 * Row adapter below.
 */
#include "SqliteRecordStore.h"

#include "AccountName.h"
#include "RecordRows.h"
#include "SqliteStatement.h"

#include <algorithm>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using sqlite::execute;
using sqlite::Statement;
using sqlite::Transaction;

// Run on each open, after the version check. foreign_keys holds only for this connection, so it
// has to be set every time, while WAL is recorded in the file itself.
constexpr const char* settings = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
PRAGMA foreign_keys = ON;
)sql";

// The tables as this build keeps them, recorded as user_version. Version 0 kept a digest of
// every photo's content to find the same picture again; photos are now compared byte by byte
// with the account's photos of the same size, found through photos_by_size. Version 1 had
// neither the names' skeletons nor the password attempts. Version 2 kept no SHA-256 of the
// photos: those stored then keep none, until the same content is uploaded again. Version 3 did
// not name the objects that a store of objects keeps the photos as.
constexpr int schemaVersion = 4;
// Every statement is IF NOT EXISTS, so the whole script runs on every open: it creates the tables
// of a new file and adds any missing table or index to an upgraded one. SQLite's unique index
// counts each NULL as distinct, so any number of photos may have no object_key.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    skeleton TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS accounts_by_skeleton ON accounts (skeleton);
CREATE TABLE IF NOT EXISTS attempts (
    subject BLOB PRIMARY KEY,
    remaining INTEGER NOT NULL,
    since INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS attempts_by_since ON attempts (since);
CREATE TABLE IF NOT EXISTS terminals (
    account INTEGER NOT NULL REFERENCES accounts (id),
    id_hash BLOB NOT NULL,
    PRIMARY KEY (account, id_hash)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS photos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account INTEGER NOT NULL REFERENCES accounts (id),
    file_name BLOB NOT NULL,
    is_public INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL,
    sha256 BLOB,
    object_key TEXT
);
CREATE INDEX IF NOT EXISTS photos_newest ON photos (account, uploaded_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS photos_by_size ON photos (account, size);
CREATE INDEX IF NOT EXISTS photos_by_sha256 ON photos (account, sha256);
CREATE UNIQUE INDEX IF NOT EXISTS photos_by_object_key ON photos (object_key);
)sql";

// Version 0's photos table, rebuilt without the digests. The ids stay as they are
// (they name the photos' files), and so does the highest id ever given, so that no id is
// given twice.
constexpr const char* photosFromVersion0 = R"sql(
CREATE TABLE photos_rebuilt (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account INTEGER NOT NULL REFERENCES accounts (id),
    file_name BLOB NOT NULL,
    is_public INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploaded_at INTEGER NOT NULL
);
INSERT INTO photos_rebuilt (id, account, file_name, is_public, kind, mime_type, size,
                            uploaded_at)
    SELECT id, account, file_name, is_public, kind, mime_type, size, uploaded_at FROM photos;
CREATE TEMP TABLE given AS SELECT seq FROM sqlite_sequence WHERE name = 'photos';
DROP TABLE photos;
ALTER TABLE photos_rebuilt RENAME TO photos;
DELETE FROM sqlite_sequence WHERE name = 'photos';
INSERT INTO sqlite_sequence (name, seq)
    SELECT 'photos', highest FROM (SELECT MAX(seq) AS highest FROM (
        SELECT seq FROM temp.given UNION ALL SELECT MAX(id) FROM photos))
    WHERE highest IS NOT NULL;
DROP TABLE temp.given;
)sql";

// Takes one attempt (?1 the subject, ?2 the allowance, ?3 the interval in seconds, ?4 now):
// first one back for each whole interval since they were last counted (a clock set back counts
// from now on), then one taken. Returns a row only when one was taken.
constexpr const char* takeAttemptSql = R"sql(
INSERT INTO attempts AS counted (subject, remaining, since) VALUES (?1, ?2 - 1, ?4)
ON CONFLICT (subject) DO UPDATE SET
    remaining = CASE
        WHEN ?4 < counted.since THEN max(min(counted.remaining, ?2), 0)
        WHEN (?4 - counted.since) / ?3 >= ?2 - max(min(counted.remaining, ?2), 0) THEN ?2
        ELSE max(min(counted.remaining, ?2), 0) + (?4 - counted.since) / ?3
    END - 1,
    since = CASE
        WHEN ?4 < counted.since THEN ?4
        WHEN (?4 - counted.since) / ?3 >= ?2 - max(min(counted.remaining, ?2), 0) THEN ?4
        ELSE counted.since + (?4 - counted.since) / ?3 * ?3
    END
WHERE CASE
    WHEN ?4 < counted.since THEN max(min(counted.remaining, ?2), 0)
    WHEN (?4 - counted.since) / ?3 >= ?2 - max(min(counted.remaining, ?2), 0) THEN ?2
    ELSE max(min(counted.remaining, ?2), 0) + (?4 - counted.since) / ?3
END > 0
RETURNING remaining
)sql";

// The statement's current row, as the engines' shared mapping reads one. SQLite keeps a
// boolean as 0 or 1.
struct Row {
    // Borrowed from the caller, so a Row must not outlive the statement or its current step.
    const Statement& statement;
    std::int64_t integerAt(int column) const { return statement.integerAt(column); }
    // Any nonzero value is read as true, not just 1.
    bool booleanAt(int column) const { return statement.integerAt(column) != 0; }
    std::string bytesAt(int column) const { return statement.bytesAt(column); }
};

// Gives every account without a skeleton its own; a name that has none (not UTF-8) keeps ''
// and is never found by its skeleton.
bool fillSkeletons(sqlite3* database) {
    // Ids and names are gathered in full, and the query is finished when its block ends, before
    // any row is updated.
    std::vector<std::pair<std::int64_t, std::string>> missing;
    {
        Statement query(database, "SELECT id, name FROM accounts WHERE skeleton = ''");
        int row = SQLITE_ROW;
        while ((row = query.step()) == SQLITE_ROW)
            missing.emplace_back(query.integerAt(0), query.bytesAt(1));
        if (row != SQLITE_DONE)
            return false;
    }
    for (const auto& [id, name] : missing) {
        const std::string skeleton = skeletonOf(name);
        // An empty skeleton leaves the row at '', so the same name is tried again on the next
        // open.
        if (skeleton.empty())
            continue;
        // Prepared again for each account. An account only gets a skeleton when skeletonOf returns
        // a non-empty one.
        Statement update(database, "UPDATE accounts SET skeleton = ? WHERE id = ?");
        update.text(1, skeleton).integer(2, id);
        if (update.step() != SQLITE_DONE)
            return false;
    }
    return true;
}

// Brings the file to this build's tables: creates them in a new file, rebuilds an earlier
// build's in place. False, with a reason, when it cannot, or when a later build made the file.
// The file's user_version; nothing when it cannot be read.
std::optional<std::int64_t> versionOf(sqlite3* database) {
    // A file SQLite has just created reads as 0, the same as version 0, and upgrade tells the two
    // apart by which tables exist.
    Statement version(database, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW)
        return std::nullopt;
    return version.integerAt(0);
}

// Each table of this build's with the columns it reads and writes. Whatever else a file of
// the right version holds is not this service's: read as if it were, it would fail at every
// turn, and with no word of why.
struct Columns {
    // Names a table as sqlite_master knows it.
    const char* table;
    // Only the columns this build needs. Extra columns in the file are allowed.
    std::vector<const char*> names;
};
// Lists the same four tables as schema, with every column that schema gives them.
const Columns tablesColumns[] = {
    {"accounts", {"id", "name", "email", "password_hash", "skeleton"}},
    {"attempts", {"subject", "remaining", "since"}},
    {"terminals", {"account", "id_hash"}},
    {"photos",
     {"id", "account", "file_name", "is_public", "kind", "mime_type", "size", "uploaded_at",
      "sha256", "object_key"}},
};

// False, with the first column missing named, when a table of this build's names is there
// without the columns this build keeps in it.
bool checkColumns(sqlite3* database, std::string& error) {
    // A statement is prepared for each table, and its rows are read to the end before the next
    // table.
    for (const Columns& table : tablesColumns) {
        std::vector<std::string> present;
        Statement query(database, "SELECT name FROM pragma_table_info(?)");
        query.text(1, table.table);
        int row = SQLITE_ROW;
        while ((row = query.step()) == SQLITE_ROW)
            present.push_back(query.bytesAt(0));
        // Leaves error empty, so the caller reports SQLite's own message.
        if (row != SQLITE_DONE)
            return false;
        // A missing table is not an error: schema creates it afterwards.
        if (present.empty())
            continue; // made below
        for (const char* name : table.names) {
            if (std::find(present.begin(), present.end(), name) == present.end()) {
                error = "these are not the tables of this service (the table " +
                        std::string(table.table) + " has no column " + name + ")";
                return false;
            }
        }
    }
    return true;
}

// The upgrade itself, under the caller's transaction.
bool upgrade(sqlite3* database, std::string& error) {
    // Each query is finished before the tables change: SQLite refuses to drop a table while
    // a statement is still reading. Read again under the transaction, which no other process
    // can then change.
    const auto current = versionOf(database);
    // No reason is set here, and setUp falls back to sqlite3_errmsg.
    if (!current)
        return false;
    const std::int64_t found = *current;
    // The same check setUp makes, repeated now that the transaction stops another process from
    // changing the version in between.
    if (found > schemaVersion) {
        error = "a later version of the service made it";
        return false;
    }
    // Returns the raw step code, SQLITE_ROW when the table is there and SQLITE_DONE when it is
    // not, so that a failure can be told apart from absence.
    const auto hasTable = [database](const char* name) {
        Statement table(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        table.text(1, name);
        return table.step();
    };
    // Tested separately because a new file is also at version 0 but has no tables. The ALTER steps
    // below run only on tables that exist.
    const int hasPhotos = hasTable("photos");
    const int hasAccounts = hasTable("accounts");
    if ((hasPhotos != SQLITE_ROW && hasPhotos != SQLITE_DONE) ||
        (hasAccounts != SQLITE_ROW && hasAccounts != SQLITE_DONE))
        return false;
    // Only a version 0 file has the digests to drop, and the rebuilt table is then given sha256
    // and object_key by the later steps, like any version 1 or 2 file.
    if (found == 0 && hasPhotos == SQLITE_ROW && !execute(database, photosFromVersion0))
        return false;
    // SQLite only adds a NOT NULL column that has a default. Existing accounts get '' and are
    // filled in by fillSkeletons.
    if (found < 2 && hasAccounts == SQLITE_ROW &&
        !execute(database, "ALTER TABLE accounts ADD COLUMN skeleton TEXT NOT NULL DEFAULT ''"))
        return false;
    // For example, a version 2 file skips both steps above and runs this one and the next. Its
    // existing photos get NULL digests.
    if (found < 3 && hasPhotos == SQLITE_ROW &&
        !execute(database, "ALTER TABLE photos ADD COLUMN sha256 BLOB"))
        return false;
    // Existing photos get no object_key, which the unique index allows.
    if (found < 4 && hasPhotos == SQLITE_ROW &&
        !execute(database, "ALTER TABLE photos ADD COLUMN object_key TEXT"))
        return false;
    // Set last, so that a failure at any step leaves the old version under the rolled-back
    // transaction, and the next open starts over.
    const std::string setVersion = "PRAGMA user_version = " + std::to_string(schemaVersion);
    // checkColumns runs before schema, so a foreign table with one of these names is reported
    // instead of having this build's indexes built on columns it lacks.
    return checkColumns(database, error) && execute(database, schema) && fillSkeletons(database) &&
           execute(database, setVersion.c_str());
}

// Runs once per connection, from open, before the store is handed out.
bool setUp(sqlite3* database, std::string& error) {
    // Looked at before anything is set: a later build's file is left exactly as it is, journal
    // mode included.
    const auto made = versionOf(database);
    // A version that cannot be read is not rejected here. It fails at the next check with SQLite's
    // message.
    if (made && *made > schemaVersion) {
        error = "a later version of the service made it";
        return false;
    }
    // Settings run outside the transaction because SQLite cannot change the journal mode inside
    // one.
    if (!made || !execute(database, settings))
        return false;
    // upgrade reads and changes the tables entirely under this transaction. Every early return
    // leaves it uncommitted.
    Transaction transaction(database);
    if (!transaction.begun())
        return false;
    // upgrade sets error only for the two cases it can explain: a later version, or foreign
    // columns.
    if (!upgrade(database, error)) {
        // Taken before the transaction is rolled back, which leaves SQLite's last word at
        // "not an error".
        if (error.empty())
            error = sqlite3_errmsg(database);
        return false;
    }
    // Only a successful commit counts as set up.
    return transaction.commit();
}

} // namespace

// Returns null, with error filled in, when the file cannot be made, opened or upgraded. No store
// exists with half-set-up tables.
std::unique_ptr<SqliteRecordStore> SqliteRecordStore::open(const std::filesystem::path& file,
                                                           std::string& error) {
    // Created 0600 before SQLite opens it: the file holds password hashes and e-mail addresses.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The descriptor is only there to create the file with that mode, and it is closed straight
    // away.
    if (descriptor < 0) {
        error = "cannot create " + file.string();
        return nullptr;
    }
    ::close(descriptor);
    // SQLite may hand back a handle even when opening fails, so the message is read from it and
    // the handle is closed on every failure path.
    sqlite3* database = nullptr;
    // SQLITE_OPEN_CREATE is left out because the file was just created. NOMUTEX is enough because
    // every method serialises on the member mutex.
    if (sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open " + file.string() + ": " + sqlite3_errmsg(database);
        sqlite3_close(database);
        return nullptr;
    }
    // Waits up to 10 seconds for another connection's lock before a statement reports busy.
    sqlite3_busy_timeout(database, 10000);
    // why stays empty when SQLite itself failed, and the connection's last message is then used
    // instead.
    if (std::string why; !setUp(database, why)) {
        error = "cannot set up " + file.string() + ": " +
                (why.empty() ? sqlite3_errmsg(database) : why);
        sqlite3_close(database);
        return nullptr;
    }
    // The store now owns the handle, and its destructor closes it.
    return std::unique_ptr<SqliteRecordStore>(new SqliteRecordStore(database));
}

// Takes over a handle that open has already set up.
SqliteRecordStore::SqliteRecordStore(sqlite3* database) : database(database) {}

// Each Statement is local to the method that uses it, so none is left open against the handle at
// this point.
SqliteRecordStore::~SqliteRecordStore() {
    sqlite3_close(database);
}

// Matches the name exactly as stored. Look-alikes are the skeleton's job.
RecordStore::Lookup SqliteRecordStore::findAccount(std::string_view name, Account& found) {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT id, name, password_hash FROM accounts WHERE name = ?");
    query.text(1, name);
    switch (query.step()) {
    case SQLITE_ROW:
        // found is written only when a row was read.
        found = {query.integerAt(0), query.bytesAt(1), query.bytesAt(2)};
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// Found only for the exact pair of account and terminal hash, which is the table's primary key.
RecordStore::Lookup SqliteRecordStore::findTerminal(std::int64_t account,
                                                    std::string_view terminalHash) {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT 1 FROM terminals WHERE account = ? AND id_hash = ?");
    // The hash is bound as a blob, like the id_hash column it is compared with.
    query.integer(1, account).blob(2, terminalHash);
    switch (query.step()) {
    case SQLITE_ROW:
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// Public form of skeletonTaken, which leaves the locking to its callers.
RecordStore::Lookup SqliteRecordStore::findSkeleton(std::string_view skeleton) {
    std::lock_guard guard(mutex);
    return skeletonTaken(skeleton);
}

// Called with the mutex held, by findSkeleton and from inside createAccount's transaction.
RecordStore::Lookup SqliteRecordStore::skeletonTaken(std::string_view skeleton) {
    // An empty skeleton would match every account whose name has none, so it is never searched
    // for.
    if (skeleton.empty())
        return Lookup::Missing;
    Statement query(database, "SELECT 1 FROM accounts WHERE skeleton = ?");
    query.text(1, skeleton);
    switch (query.step()) {
    case SQLITE_ROW:
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// All steps share one transaction, so an account is never stored without its first terminal.
RecordStore::Creation SqliteRecordStore::createAccount(std::string_view name,
                                                       std::string_view skeleton,
                                                       std::string_view email,
                                                       std::string_view passwordHash,
                                                       std::string_view terminalHash) {
    std::lock_guard guard(mutex);
    Transaction transaction(database);
    if (!transaction.begun())
        return Creation::Failed;
    // The name itself first: "already taken" is the answer its owner's second device expects.
    {
        Statement query(database, "SELECT 1 FROM accounts WHERE name = ?");
        query.text(1, name);
        const int row = query.step();
        // Returning here ends the method without a commit, so nothing is written.
        if (row == SQLITE_ROW)
            return Creation::NameTaken;
        if (row != SQLITE_DONE)
            return Creation::Failed;
    }
    // Checked only after the exact name, so the account's own name is answered as NameTaken, not
    // LookAlike.
    switch (skeletonTaken(skeleton)) {
    case Lookup::Found:
        return Creation::LookAlike;
    case Lookup::Missing:
        break;
    case Lookup::Failed:
        return Creation::Failed;
    }
    // The check above and this insert are separate statements, so the UNIQUE constraint on name is
    // what finally decides.
    Statement insert(database, "INSERT INTO accounts (name, email, password_hash, skeleton) "
                               "VALUES (?, ?, ?, ?)");
    insert.text(1, name).text(2, email).text(3, passwordHash).text(4, skeleton);
    const int inserted = insert.step();
    // A unique name that shows up between the check and the insert is reported the same way as one
    // found by the check.
    if (inserted == SQLITE_CONSTRAINT)
        return Creation::NameTaken;
    if (inserted != SQLITE_DONE)
        return Creation::Failed;
    Statement terminal(database, "INSERT INTO terminals (account, id_hash) VALUES (?, ?)");
    // The new account's rowid is its id, because id is the INTEGER PRIMARY KEY.
    terminal.integer(1, sqlite3_last_insert_rowid(database)).blob(2, terminalHash);
    if (terminal.step() != SQLITE_DONE || !transaction.commit())
        return Creation::Failed;
    return Creation::Created;
}

// Fails when the pair is already there, by the primary key, or when the account does not exist,
// because foreign keys are on.
bool SqliteRecordStore::addTerminal(std::int64_t account, std::string_view terminalHash) {
    std::lock_guard guard(mutex);
    Statement insert(database, "INSERT INTO terminals (account, id_hash) VALUES (?, ?)");
    insert.integer(1, account).blob(2, terminalHash);
    return insert.step() == SQLITE_DONE;
}

// Reads the row as stored. No refill for elapsed time is applied here.
RecordStore::Lookup SqliteRecordStore::findAttempts(std::string_view subject, Attempts& found) {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT remaining, since FROM attempts WHERE subject = ?");
    query.blob(1, subject);
    switch (query.step()) {
    case SQLITE_ROW:
        // A damaged remaining count is clamped by attemptsLeftOf.
        found = {recordRows::attemptsLeftOf(query.integerAt(0)), query.integerAt(1)};
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// Also drops every subject counted before forgetBefore, so the table cannot keep growing from
// subjects that never return.
bool SqliteRecordStore::saveAttempts(std::string_view subject, const Attempts& attempts,
                                     std::int64_t forgetBefore) {
    std::lock_guard guard(mutex);
    Transaction transaction(database);
    if (!transaction.begun())
        return false;
    // Both statements are prepared before either runs. The delete runs first, so the row saved
    // next survives even if its since is older than forgetBefore.
    Statement forget(database, "DELETE FROM attempts WHERE since < ?");
    forget.integer(1, forgetBefore);
    Statement save(database, "INSERT OR REPLACE INTO attempts (subject, remaining, since) "
                             "VALUES (?, ?, ?)");
    save.blob(1, subject).integer(2, attempts.left).integer(3, attempts.since);
    // The && chain stops at the first failure and leaves the transaction uncommitted, so neither
    // change is kept.
    return forget.step() == SQLITE_DONE && save.step() == SQLITE_DONE && transaction.commit();
}

// Taken when an attempt was used up, None when the subject has none left, and Failed on any error.
RecordStore::Taking SqliteRecordStore::takeAttempt(std::string_view subject, unsigned allowed,
                                                   std::int64_t interval, std::int64_t now) {
    // interval is the SQL's divisor ?3, and its integer division by it needs a positive interval.
    if (interval <= 0)
        return Taking::Failed;
    std::lock_guard guard(mutex);
    Transaction transaction(database);
    if (!transaction.begun())
        return Taking::Failed;
    Statement forget(database, "DELETE FROM attempts WHERE since < ?");
    // A row counted that many intervals ago would have refilled completely, so deleting it gives
    // the same result as a fresh row with allowed - 1 left. For example, with 5 allowed every 60
    // seconds at now 1000, rows older than 700 are deleted.
    forget.integer(1, now - interval * allowed);
    if (forget.step() != SQLITE_DONE)
        return Taking::Failed;
    // For example, with 5 allowed every 60 seconds, a stored 0 since 1000, and now 1130: two whole
    // intervals have passed, so 0 + 2 - 1 = 1 is left and since moves to 1120, keeping the 10
    // extra seconds toward the next refill.
    Statement take(database, takeAttemptSql);
    take.blob(1, subject).integer(2, allowed).integer(3, interval).integer(4, now);
    switch (take.step()) {
    case SQLITE_ROW:
        // The statement ends before its changes can be committed.
        return take.step() == SQLITE_DONE && transaction.commit() ? Taking::Taken : Taking::Failed;
    case SQLITE_DONE:
        // With no attempt left the row is unchanged, but the commit still keeps the deletions made
        // above.
        return transaction.commit() ? Taking::None : Taking::Failed;
    default:
        return Taking::Failed;
    }
}

// Returns one attempt at most, and never beyond allowed. A subject with no row is left as it is,
// and that still counts as success.
bool SqliteRecordStore::giveAttemptBack(std::string_view subject, unsigned allowed) {
    std::lock_guard guard(mutex);
    Statement give(database, "UPDATE attempts SET remaining = remaining + 1 "
                             "WHERE subject = ? AND remaining < ?");
    give.blob(1, subject).integer(2, allowed);
    return give.step() == SQLITE_DONE;
}

// Success also when the subject had no row.
bool SqliteRecordStore::forgetAttempts(std::string_view subject) {
    std::lock_guard guard(mutex);
    Statement forget(database, "DELETE FROM attempts WHERE subject = ?");
    forget.blob(1, subject);
    return forget.step() == SQLITE_DONE;
}

// Expects the mutex to be held. It appends to ids rather than replacing them, and any step error
// ends the read with false.
bool SqliteRecordStore::sameSizePhotos(const NewPhoto& photo, std::vector<std::int64_t>& ids) {
    Statement query(database, "SELECT id FROM photos WHERE account = ? AND size = ?");
    query.integer(1, photo.account).integer(2, static_cast<std::int64_t>(photo.size));
    int row = SQLITE_ROW;
    while ((row = query.step()) == SQLITE_ROW)
        ids.push_back(query.integerAt(0));
    return row == SQLITE_DONE;
}

RecordStore::Storing
SqliteRecordStore::storePhoto(const NewPhoto& photo,
                              const std::function<bool(std::int64_t id)>& sameBytes,
                              const std::function<bool(std::int64_t id)>& keepBytes) {
    // Comparing may read a large file, so it is done without the lock, which every other
    // request needs; what was stored meanwhile is then compared under it.
    std::vector<std::int64_t> compared;
    {
        // First pass: only the list of candidates is read under the lock.
        std::lock_guard guard(mutex);
        if (!sameSizePhotos(photo, compared))
            return {};
    }
    // The stored photo with the same bytes; 0 for none, since photo ids start at 1. A plain
    // id rather than an optional: GCC's release build cannot follow the optional's state
    // through the loops and warns that it may be read uninitialised.
    std::int64_t same = 0;
    // sameBytes runs without the lock. A candidate deleted in the meantime is caught by the second
    // pass below.
    for (const std::int64_t id : compared) {
        if (sameBytes(id)) {
            same = id;
            break;
        }
    }

    // Held from here to the end, so the second pass, the write and keepBytes are not interleaved
    // with any other request.
    std::lock_guard guard(mutex);
    Transaction transaction(database);
    if (!transaction.begun())
        return {};
    // Read again under the transaction, so the outcome reflects what is stored at commit time.
    std::vector<std::int64_t> current;
    if (!sameSizePhotos(photo, current))
        return {};
    // A match whose photo was deleted during the unlocked comparison is dropped, and the search
    // goes on.
    if (same != 0 && std::find(current.begin(), current.end(), same) == current.end())
        same = 0;
    // Only ids that were not compared before are checked. For example, if compared held 4 and 9, 9
    // matched but was then deleted, and current holds 4 and 12, only 12 is compared now.
    for (const std::int64_t id : current) {
        if (same != 0)
            break;
        if (std::find(compared.begin(), compared.end(), id) == compared.end() && sameBytes(id))
            same = id;
    }
    if (same != 0) {
        // A duplicate takes the new upload's visibility, and gets a digest only if it had none, as
        // photos stored under version 2 do.
        Statement update(database, "UPDATE photos SET is_public = ?, sha256 = COALESCE(sha256, ?) "
                                   "WHERE id = ?");
        // A parameter left unbound is NULL.
        update.integer(1, photo.isPublic ? 1 : 0).integer(3, same);
        if (!photo.sha256.empty())
            update.blob(2, photo.sha256);
        if (update.step() != SQLITE_DONE || !transaction.commit())
            return {};
        // Storing's default, returned by every failure path above, carries no id.
        return {Storing::Outcome::Duplicate, same};
    }

    // file_name and the content are stored as blobs, and mime_type as text.
    Statement insert(database,
                     "INSERT INTO photos (account, file_name, is_public, kind, mime_type, size, "
                     "uploaded_at, sha256, object_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.integer(1, photo.account)
        .blob(2, photo.fileName)
        .integer(3, photo.isPublic ? 1 : 0)
        .integer(4, static_cast<std::int64_t>(photo.kind))
        .text(5, photo.mimeType)
        .integer(6, static_cast<std::int64_t>(photo.size))
        .integer(7, photo.uploadedAt);
    // An empty digest or object key is left unbound, which stores NULL, and any number of NULLs
    // fit under the unique object_key index.
    if (!photo.sha256.empty())
        insert.blob(8, photo.sha256);
    if (!photo.objectKey.empty())
        insert.text(9, photo.objectKey);
    if (insert.step() != SQLITE_DONE)
        return {};
    // The new row's id, read before keepBytes so that the bytes can be stored under that id.
    const std::int64_t id = sqlite3_last_insert_rowid(database);
    // The bytes go into place before the commit: a record is never visible without them,
    // and a failed commit leaves at worst an unreferenced file.
    if (!keepBytes(id) || !transaction.commit())
        return {};
    return {Storing::Outcome::Stored, id};
}

// Public form of photoByContent. It only reads, unlike samePhotoAgain.
RecordStore::Lookup SqliteRecordStore::findPhotoByContent(std::int64_t account,
                                                          std::string_view sha256,
                                                          std::int64_t& id) {
    std::lock_guard guard(mutex);
    return photoByContent(account, sha256, id);
}

// A photo stored before either column existed has NULL in it, and that comes back through bytesAt.
RecordStore::Lookup SqliteRecordStore::findPhotoObject(std::int64_t id, PhotoObject& found) {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT object_key, sha256 FROM photos WHERE id = ?");
    query.integer(1, id);
    switch (query.step()) {
    case SQLITE_ROW:
        found.objectKey = query.bytesAt(0);
        found.sha256 = query.bytesAt(1);
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// Asks whether any photo already uses this key, which the unique index allows only once.
RecordStore::Lookup SqliteRecordStore::findObjectKey(std::string_view key) {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT 1 FROM photos WHERE object_key = ?");
    query.text(1, key);
    switch (query.step()) {
    case SQLITE_ROW:
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// The lookup and the visibility change share one transaction, so the photo found is the one
// changed. Missing and Failed leave without a commit.
RecordStore::Lookup SqliteRecordStore::samePhotoAgain(std::int64_t account, std::string_view sha256,
                                                      bool isPublic, std::int64_t& id) {
    std::lock_guard guard(mutex);
    Transaction transaction(database);
    if (!transaction.begun())
        return Lookup::Failed;
    const Lookup found = photoByContent(account, sha256, id);
    if (found != Lookup::Found)
        return found;
    Statement update(database, "UPDATE photos SET is_public = ? WHERE id = ?");
    update.integer(1, isPublic ? 1 : 0).integer(2, id);
    if (update.step() != SQLITE_DONE || !transaction.commit())
        return Lookup::Failed;
    return Lookup::Found;
}

// Expects the mutex to be held. When an account holds the same content more than once, the lowest
// id wins, and rows whose sha256 is NULL never match.
RecordStore::Lookup SqliteRecordStore::photoByContent(std::int64_t account, std::string_view sha256,
                                                      std::int64_t& id) {
    Statement query(database,
                    "SELECT id FROM photos WHERE account = ? AND sha256 = ? ORDER BY id LIMIT 1");
    query.integer(1, account).blob(2, sha256);
    switch (query.step()) {
    case SQLITE_ROW:
        id = query.integerAt(0);
        return Lookup::Found;
    case SQLITE_DONE:
        return Lookup::Missing;
    default:
        return Lookup::Failed;
    }
}

// Returns an empty list when no account has a public photo, and nullopt only on an error.
std::optional<std::vector<std::string>> SqliteRecordStore::accountsWithPublicPhotos() {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT name FROM accounts WHERE EXISTS (SELECT 1 FROM photos "
                              "WHERE photos.account = accounts.id AND is_public) ORDER BY name");
    std::vector<std::string> names;
    int row = SQLITE_ROW;
    while ((row = query.step()) == SQLITE_ROW)
        names.push_back(query.bytesAt(0));
    if (row != SQLITE_DONE)
        return std::nullopt;
    return names;
}

// Binding 1 to the second parameter makes the condition true for every photo of the account,
// including private ones.
std::optional<std::vector<GalleryPhoto>> SqliteRecordStore::photosOf(std::string_view account,
                                                                     bool includePrivate) {
    std::lock_guard guard(mutex);
    // The selected columns come from recordRows, so their order matches the indexes galleryPhotoAt
    // reads.
    const std::string sql =
        std::string("SELECT ") + recordRows::galleryPhotoColumns + recordRows::galleryPhotoSource +
        " WHERE accounts.name = ? AND (photos.is_public OR ?)" + recordRows::newestFirst;
    Statement query(database, sql.c_str());
    query.text(1, account).integer(2, includePrivate ? 1 : 0);
    std::vector<GalleryPhoto> photos;
    int row = SQLITE_ROW;
    while ((row = query.step()) == SQLITE_ROW)
        photos.push_back(recordRows::galleryPhotoAt(Row{query}));
    if (row != SQLITE_DONE)
        return std::nullopt;
    return photos;
}

// Returns nullopt both for a missing photo and for an error, so the two cannot be told apart here.
std::optional<GalleryPhoto> SqliteRecordStore::photo(std::int64_t id) {
    std::lock_guard guard(mutex);
    const std::string sql = std::string("SELECT ") + recordRows::galleryPhotoColumns +
                            recordRows::galleryPhotoSource + " WHERE photos.id = ?";
    Statement query(database, sql.c_str());
    query.integer(1, id);
    if (query.step() != SQLITE_ROW)
        return std::nullopt;
    return recordRows::galleryPhotoAt(Row{query});
}

// Reads accounts first, then terminals, and pairs them in one pass because both lists are sorted
// by account id.
bool SqliteRecordStore::allAccounts(std::vector<AccountRecord>& accounts) {
    std::lock_guard guard(mutex);
    Statement query(database,
                    "SELECT id, name, email, password_hash, skeleton FROM accounts ORDER BY id");
    int row = SQLITE_ROW;
    while ((row = query.step()) == SQLITE_ROW) {
        AccountRecord account;
        account.id = query.integerAt(0);
        account.name = query.bytesAt(1);
        account.email = query.bytesAt(2);
        account.passwordHash = query.bytesAt(3);
        account.skeleton = query.bytesAt(4);
        accounts.push_back(std::move(account));
    }
    if (row != SQLITE_DONE)
        return false;
    Statement terminals(database,
                        "SELECT account, id_hash FROM terminals ORDER BY account, id_hash");
    // For example, accounts 1 and 3 with terminals (1,a), (3,b) and (3,c): the cursor stays on 1
    // for a, then moves to 3 for b and c.
    auto account = accounts.begin();
    while ((row = terminals.step()) == SQLITE_ROW) {
        const std::int64_t owner = terminals.integerAt(0);
        while (account != accounts.end() && account->id < owner)
            ++account;
        // A terminal whose account is not among those read is skipped.
        if (account != accounts.end() && account->id == owner)
            account->terminalHashes.push_back(terminals.bytesAt(1));
    }
    return row == SQLITE_DONE;
}

// Reads one page in id order. Passing the last id of one page as after gives the next page, and
// the first call uses 0.
bool SqliteRecordStore::photosAfter(std::int64_t after, std::size_t limit,
                                    std::vector<PhotoRecord>& photos) {
    std::lock_guard guard(mutex);
    const std::string sql = std::string("SELECT ") + recordRows::photoRecordColumns +
                            " FROM photos WHERE id > ? ORDER BY id LIMIT ?";
    Statement query(database, sql.c_str());
    query.integer(1, after).integer(2, static_cast<std::int64_t>(limit));
    int row = SQLITE_ROW;
    while ((row = query.step()) == SQLITE_ROW)
        photos.push_back(recordRows::photoRecordAt(Row{query}));
    return row == SQLITE_DONE;
}

// Rows come back as stored. No refill or expiry is applied.
bool SqliteRecordStore::allAttempts(std::vector<std::pair<std::string, Attempts>>& attempts) {
    std::lock_guard guard(mutex);
    Statement query(database, "SELECT subject, remaining, since FROM attempts ORDER BY subject");
    int row = SQLITE_ROW;
    while ((row = query.step()) == SQLITE_ROW)
        attempts.emplace_back(
            query.bytesAt(0),
            Attempts{recordRows::attemptsLeftOf(query.integerAt(1)), query.integerAt(2)});
    return row == SQLITE_DONE;
}

// Returns 0 when no photo was ever stored.
std::optional<std::int64_t> SqliteRecordStore::highestPhotoId() {
    std::lock_guard guard(mutex);
    // A photo's id is never given again, even after the photo is gone: the sequence remembers
    // the highest one given.
    Statement query(database,
                    "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'photos'), "
                    "0), COALESCE((SELECT MAX(id) FROM photos), 0))");
    if (query.step() != SQLITE_ROW)
        return std::nullopt;
    return query.integerAt(0);
}

// Copies an account with its id unchanged. When the same id and name are already there it reports
// AlreadyThere, and when either one belongs to a different account it reports Differs.
RecordStore::Copying SqliteRecordStore::copyAccount(const AccountRecord& account) {
    std::lock_guard guard(mutex);
    Transaction transaction(database);
    if (!transaction.begun())
        return Copying::Failed;
    Copying outcome = Copying::Copied;
    {
        // Up to two rows can match, one by id and one by name, and both must be this account.
        Statement query(database, "SELECT id, name FROM accounts WHERE id = ? OR name = ?");
        query.integer(1, account.id).text(2, account.name);
        int row = SQLITE_ROW;
        while ((row = query.step()) == SQLITE_ROW) {
            if (query.integerAt(0) != account.id || query.bytesAt(1) != account.name)
                return Copying::Differs;
            outcome = Copying::AlreadyThere;
        }
        if (row != SQLITE_DONE)
            return Copying::Failed;
    }
    if (outcome == Copying::Copied) {
        Statement insert(database, "INSERT INTO accounts (id, name, email, password_hash, "
                                   "skeleton) VALUES (?, ?, ?, ?, ?)");
        insert.integer(1, account.id)
            .text(2, account.name)
            .text(3, account.email)
            .text(4, account.passwordHash)
            .text(5, account.skeleton);
        if (insert.step() != SQLITE_DONE)
            return Copying::Failed;
    }
    // Run also when the account was already there. OR IGNORE skips pairs it already has, so
    // copying again adds only the missing terminals.
    for (const std::string& terminalHash : account.terminalHashes) {
        Statement terminal(database,
                           "INSERT OR IGNORE INTO terminals (account, id_hash) VALUES (?, ?)");
        terminal.integer(1, account.id).blob(2, terminalHash);
        if (terminal.step() != SQLITE_DONE)
            return Copying::Failed;
    }
    return transaction.commit() ? outcome : Copying::Failed;
}

// A single insert needs no transaction. An existing row with the same id is compared only by
// account, file name and size.
RecordStore::Copying SqliteRecordStore::copyPhoto(const PhotoRecord& record) {
    std::lock_guard guard(mutex);
    const NewPhoto& photo = record.photo;
    {
        Statement query(database, "SELECT account, file_name, size FROM photos WHERE id = ?");
        query.integer(1, record.id);
        switch (query.step()) {
        case SQLITE_ROW:
            return query.integerAt(0) == photo.account && query.bytesAt(1) == photo.fileName &&
                           query.integerAt(2) == static_cast<std::int64_t>(photo.size)
                       ? Copying::AlreadyThere
                       : Copying::Differs;
        case SQLITE_DONE:
            break;
        default:
            return Copying::Failed;
        }
    }
    Statement insert(
        database, "INSERT INTO photos (id, account, file_name, is_public, kind, mime_type, "
                  "size, uploaded_at, sha256, object_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // An explicit id larger than any stored so far moves the AUTOINCREMENT sequence past it, as
    // SQLite does for such tables.
    insert.integer(1, record.id)
        .integer(2, photo.account)
        .blob(3, photo.fileName)
        .integer(4, photo.isPublic ? 1 : 0)
        .integer(5, static_cast<std::int64_t>(photo.kind))
        .text(6, photo.mimeType)
        .integer(7, static_cast<std::int64_t>(photo.size))
        .integer(8, photo.uploadedAt);
    if (!photo.sha256.empty())
        insert.blob(9, photo.sha256);
    if (!photo.objectKey.empty())
        insert.text(10, photo.objectKey);
    return insert.step() == SQLITE_DONE ? Copying::Copied : Copying::Failed;
}

// Makes sure later uploads get ids above highestPhoto, even when the photos with those ids were
// never copied here.
bool SqliteRecordStore::reserveIds(std::int64_t highestPhoto) {
    std::lock_guard guard(mutex);
    // Accounts take the highest id plus one by themselves; photos count from the sequence,
    // which a copied id has already moved past it.
    Transaction transaction(database);
    if (!transaction.begun())
        return false;
    // MAX never lowers a sequence that is already past highestPhoto.
    Statement update(database,
                     "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'photos'");
    update.integer(1, highestPhoto);
    if (update.step() != SQLITE_DONE)
        return false;
    // No sequence row exists until the first photo is inserted, so one is added here. With
    // highestPhoto 0 there is nothing to reserve.
    if (sqlite3_changes(database) == 0 && highestPhoto > 0) {
        Statement insert(database, "INSERT INTO sqlite_sequence (name, seq) VALUES ('photos', ?)");
        insert.integer(1, highestPhoto);
        if (insert.step() != SQLITE_DONE)
            return false;
    }
    return transaction.commit();
}
