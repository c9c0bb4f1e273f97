#include "RegistryKey.h"

#include "PrivateDatabase.h"
#include "SqliteStatement.h"
#include "XdgFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace registry {

namespace {

using sqlite::execute;
using sqlite::Statement;

// Text is kept as UTF-16LE so that names are stored and compared exactly as the program holds
// them, and so that CAST(data AS TEXT) shows REG_SZ data as text in the sqlite3 shell.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS registry_keys (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS registry_values (
    key INTEGER NOT NULL REFERENCES registry_keys (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (key, name)
);
CREATE VIEW IF NOT EXISTS registry_text AS
    SELECT registry_keys.path AS key, name, type, length(data) AS bytes,
           CASE WHEN type IN (1, 2) THEN CAST(data AS TEXT) ELSE hex(data) END AS value
    FROM registry_values JOIN registry_keys ON registry_keys.id = registry_values.key;
)sql";

bool fail(HiveError* error, HiveProblem problem, std::string reason) {
    if (error)
        *error = {problem, std::move(reason)};
    return false;
}

const sqlite::DatabaseNames hiveNames{"the settings folder", "the settings file",
                                      "a settings database"};

// The hive's problems are the private database's, in the same order.
static_assert(static_cast<int>(HiveProblem::NotAHive) ==
                  static_cast<int>(sqlite::OpenProblem::WrongKind) &&
              static_cast<int>(HiveProblem::Unreadable) ==
                  static_cast<int>(sqlite::OpenProblem::Unreadable));

bool fail(HiveError* error, const sqlite::OpenError& openError) {
    return fail(error, static_cast<HiveProblem>(openError.problem), openError.reason);
}

bool failWithDatabase(HiveError* error, sqlite3* database) {
    sqlite::OpenError openError;
    sqlite::failWithDatabase(&openError, database, hiveNames);
    return fail(error, openError);
}

sqlite3* openDatabase(const std::filesystem::path& hive, bool create,
                      std::chrono::milliseconds busyTimeout, HiveError* error) {
    sqlite::OpenError openError;
    sqlite3* database =
        sqlite::openPrivateDatabase(hive, create, busyTimeout, hiveNames, &openError);
    if (!database)
        fail(error, openError);
    return database;
}

// The id of the key; 0 with a Missing error when the key does not exist or the hive is still
// empty, or with another error when the hive cannot be read.
std::int64_t findKey(sqlite3* database, std::u16string_view keyPath, HiveError* error,
                     bool schemaJustAppeared = false) {
    Statement select(database, "SELECT id FROM registry_keys WHERE path = ?1");
    if (!select) {
        if ((sqlite3_extended_errcode(database) & 0xFF) != SQLITE_ERROR) {
            failWithDatabase(error, database);
            return 0;
        }
        // No such table: an empty database (one that has just been made) is a hive without
        // keys yet; any other is a database of something else, to be left alone.
        std::int64_t entries = -1;
        {
            Statement count(database, "SELECT count(*) FROM sqlite_master");
            if (count.step() == SQLITE_ROW)
                entries = count.integerAt(0);
        }
        if (entries < 0) {
            failWithDatabase(error, database);
        } else if (entries == 0) {
            fail(error, HiveProblem::Missing, "the settings file holds no settings yet");
        } else if (!schemaJustAppeared) {
            // Another connection may have made the tables between the two statements (two
            // programs starting at once on a new hive): the count has read the new schema, so
            // looking once more tells that apart from a database of something else.
            return findKey(database, keyPath, error, true);
        } else {
            fail(error, HiveProblem::NotAHive,
                 "the settings file is not a settings database (it holds other tables)");
        }
        return 0;
    }
    const int status = select.text(1, keyPath).step();
    if (status == SQLITE_ROW)
        return select.integerAt(0);
    if (status == SQLITE_DONE)
        fail(error, HiveProblem::Missing, "the settings file holds no settings yet");
    else
        failWithDatabase(error, database);
    return 0;
}

} // namespace

std::filesystem::path defaultHivePath() {
    return XdgBaseFolder("XDG_CONFIG_HOME", ".config") / "lumivista" / "registry.sqlite";
}

RegistryKey::RegistryKey(sqlite3* database, std::int64_t keyId)
    : database(database), keyId(keyId) {}

RegistryKey::~RegistryKey() {
    sqlite3_close(database);
}

std::unique_ptr<RegistryKey> RegistryKey::open(const std::filesystem::path& hive,
                                               std::u16string_view keyPath,
                                               std::chrono::milliseconds busyTimeout,
                                               HiveError* error) {
    sqlite3* database = openDatabase(hive, false, busyTimeout, error);
    if (!database)
        return nullptr;
    const std::int64_t id = findKey(database, keyPath, error);
    if (id == 0) {
        sqlite3_close(database);
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(database, id));
}

std::unique_ptr<RegistryKey> RegistryKey::create(const std::filesystem::path& hive,
                                                 std::u16string_view keyPath,
                                                 std::chrono::milliseconds busyTimeout,
                                                 HiveError* error) {
    sqlite3* database = openDatabase(hive, true, busyTimeout, error);
    if (!database)
        return nullptr;
    HiveError findError;
    std::int64_t id = findKey(database, keyPath, &findError);
    if (id == 0 && findError.problem == HiveProblem::Missing) {
        // The encoding can only be chosen while the file is still empty, outside a
        // transaction; on a hive that exists already the pragma changes nothing.
        bool made = execute(database, "PRAGMA encoding = 'UTF-16le'") &&
                    execute(database, "BEGIN IMMEDIATE");
        if (made) {
            made = execute(database, schema);
            Statement insert(database, "INSERT OR IGNORE INTO registry_keys (path) VALUES (?1)");
            made = made && insert.text(1, keyPath).step() == SQLITE_DONE;
            made = made && execute(database, "COMMIT");
        }
        if (!made) {
            failWithDatabase(error, database);
            execute(database, "ROLLBACK");
        }
        id = made ? findKey(database, keyPath, error) : 0;
    } else if (id == 0) {
        fail(error, findError.problem, findError.reason);
    }
    if (id == 0) {
        sqlite3_close(database);
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(database, id));
}

bool RegistryKey::readAll(std::size_t byteLimit, std::vector<StoredValue>& values,
                          HiveError* error) const {
    values.clear();
    // CAST AS BLOB: a value someone stored as text through the sqlite3 shell is measured in
    // bytes too.
    Statement select(database,
                     "SELECT name, type, length(CAST(data AS BLOB)), "
                     "CASE WHEN length(CAST(data AS BLOB)) <= ?2 THEN CAST(data AS BLOB) END "
                     "FROM registry_values WHERE key = ?1");
    select.integer(1, keyId).integer(2, static_cast<std::int64_t>(byteLimit));
    int status = SQLITE_ROW;
    while ((status = select.step()) == SQLITE_ROW) {
        StoredValue value;
        value.name = select.text16At(0);
        value.type = static_cast<std::uint32_t>(select.integerAt(1));
        value.byteCount = static_cast<std::size_t>(select.integerAt(2));
        value.fits = value.byteCount <= byteLimit;
        if (value.fits && value.byteCount > 0) {
            const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(select.get(), 3));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 3));
            if (data)
                value.data.assign(data, data + size);
        }
        values.push_back(std::move(value));
    }
    if (status != SQLITE_DONE) {
        values.clear();
        return failWithDatabase(error, database);
    }
    return true;
}

void RegistryKey::setBusyTimeout(std::chrono::milliseconds busyTimeout) {
    sqlite3_busy_timeout(database, static_cast<int>(busyTimeout.count()));
}

QueryResult RegistryKey::query(std::u16string_view name, std::span<std::byte> buffer) const {
    Statement select(database,
                     "SELECT type, data FROM registry_values WHERE key = ?1 AND name = ?2");
    const int status = select.integer(1, keyId).text(2, name).step();
    if (status == SQLITE_DONE)
        return {QueryStatus::Missing, 0, 0};
    if (status != SQLITE_ROW)
        return {};

    QueryResult result;
    result.type = static_cast<std::uint32_t>(select.integerAt(0));
    const void* data = sqlite3_column_blob(select.get(), 1);
    result.byteCount = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 1));
    if (result.byteCount > buffer.size()) {
        result.status = QueryStatus::TooLarge;
        return result;
    }
    if (result.byteCount > 0)
        std::memcpy(buffer.data(), data, result.byteCount);
    result.status = QueryStatus::Found;
    return result;
}

bool RegistryKey::set(std::u16string_view name, std::uint32_t type,
                      std::span<const std::byte> data) {
    Statement upsert(database, "INSERT INTO registry_values (key, name, type, data) "
                               "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (key, name) "
                               "DO UPDATE SET type = excluded.type, data = excluded.data");
    return upsert.integer(1, keyId).text(2, name).integer(3, type).blob(4, data).step() ==
           SQLITE_DONE;
}

bool RegistryKey::setString(std::u16string_view name, std::u16string_view text) {
    std::vector<std::byte> data((text.size() + 1) * 2);
    for (std::size_t index = 0; index < text.size(); ++index) {
        data[index * 2] = static_cast<std::byte>(text[index] & 0xFF);
        data[index * 2 + 1] = static_cast<std::byte>(text[index] >> 8);
    }
    return set(name, REG_SZ, data);
}

bool RegistryKey::remove(std::u16string_view name) {
    Statement erase(database, "DELETE FROM registry_values WHERE key = ?1 AND name = ?2");
    return erase.integer(1, keyId).text(2, name).step() == SQLITE_DONE;
}

RegistryKey::WriteGroup::WriteGroup(RegistryKey& key) : key(key) {
    // IMMEDIATE takes the write lock at once, waiting for other writers under the busy
    // timeout; a deferred transaction could instead fail with SQLITE_BUSY at its first write.
    active = execute(key.database, "BEGIN IMMEDIATE");
}

RegistryKey::WriteGroup::~WriteGroup() {
    if (active)
        execute(key.database, "ROLLBACK");
}

bool RegistryKey::WriteGroup::commit() {
    if (!active)
        return false;
    if (!execute(key.database, "COMMIT"))
        return false; // still active: the destructor rolls back
    active = false;
    return true;
}

} // namespace registry
