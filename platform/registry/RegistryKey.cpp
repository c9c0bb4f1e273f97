#include "RegistryKey.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace registry {

namespace {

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

// A prepared statement that finalises itself.
class Statement final {
public:
    Statement(sqlite3* database, const char* sql) {
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK)
            statement = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return statement != nullptr; }
    sqlite3_stmt* get() const { return statement; }

    bool bindText(int index, std::u16string_view text) {
        // An empty view may have a null data pointer, which SQLite would store as NULL.
        static constexpr char16_t empty = 0;
        const void* data = text.empty() ? &empty : text.data();
        return sqlite3_bind_text64(statement, index, static_cast<const char*>(data),
                                   text.size() * sizeof(char16_t), SQLITE_TRANSIENT,
                                   SQLITE_UTF16LE) == SQLITE_OK;
    }
    bool bindInteger(int index, std::int64_t value) {
        return sqlite3_bind_int64(statement, index, value) == SQLITE_OK;
    }
    bool bindBlob(int index, std::span<const std::byte> data) {
        static constexpr std::byte empty{};
        const void* bytes = data.empty() ? &empty : data.data();
        return sqlite3_bind_blob64(statement, index, bytes, data.size(), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    int step() { return sqlite3_step(statement); }

private:
    sqlite3_stmt* statement = nullptr;
};

bool execute(sqlite3* database, const char* sql) {
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3* openDatabase(const std::filesystem::path& hive, int flags,
                      std::chrono::milliseconds busyTimeout) {
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(hive.c_str(), &database, flags | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(database);
        return nullptr;
    }
    sqlite3_busy_timeout(database, static_cast<int>(busyTimeout.count()));
    sqlite3_extended_result_codes(database, 1);
    return database;
}

// The id of the key, or 0 when it does not exist or the hive holds no keys at all.
std::int64_t findKey(sqlite3* database, std::u16string_view keyPath) {
    Statement select(database, "SELECT id FROM registry_keys WHERE path = ?1");
    if (!select.valid() || !select.bindText(1, keyPath) || select.step() != SQLITE_ROW)
        return 0;
    return sqlite3_column_int64(select.get(), 0);
}

// Makes the hive's folder private and the file itself readable by its owner only, before
// SQLite creates it with the default mode. SQLite gives its journal the same mode as the file.
bool prepareHiveFile(const std::filesystem::path& hive) {
    const auto folder = hive.parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error)
            return false;
        ::chmod(folder.c_str(), 0700);
    }
    const int descriptor = ::open(hive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    return true;
}

} // namespace

std::filesystem::path defaultHivePath() {
    // A relative XDG_CONFIG_HOME is not valid and counts as unset, as for every XDG folder.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (configHome && configHome[0] == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] == '\0') {
            const passwd* entry = ::getpwuid(::getuid());
            home = entry ? entry->pw_dir : "/";
        }
        base = std::filesystem::path(home) / ".config";
    }
    return base / "lumivista" / "registry.sqlite";
}

RegistryKey::RegistryKey(sqlite3* database, std::int64_t keyId)
    : database(database), keyId(keyId) {}

RegistryKey::~RegistryKey() {
    sqlite3_close(database);
}

std::unique_ptr<RegistryKey> RegistryKey::open(const std::filesystem::path& hive,
                                               std::u16string_view keyPath,
                                               std::chrono::milliseconds busyTimeout) {
    sqlite3* database = openDatabase(hive, SQLITE_OPEN_READWRITE, busyTimeout);
    if (!database)
        return nullptr;
    const std::int64_t id = findKey(database, keyPath);
    if (id == 0) {
        sqlite3_close(database);
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(database, id));
}

std::unique_ptr<RegistryKey> RegistryKey::create(const std::filesystem::path& hive,
                                                 std::u16string_view keyPath,
                                                 std::chrono::milliseconds busyTimeout) {
    if (!prepareHiveFile(hive))
        return nullptr;
    sqlite3* database = openDatabase(hive, SQLITE_OPEN_READWRITE, busyTimeout);
    if (!database)
        return nullptr;

    // The encoding can only be chosen while the file is still empty, outside a transaction;
    // on a hive that exists already the pragma changes nothing.
    bool made =
        execute(database, "PRAGMA encoding = 'UTF-16le'") && execute(database, "BEGIN IMMEDIATE");
    if (made) {
        made = execute(database, schema);
        Statement insert(database, "INSERT OR IGNORE INTO registry_keys (path) VALUES (?1)");
        made =
            made && insert.valid() && insert.bindText(1, keyPath) && insert.step() == SQLITE_DONE;
        made = made && execute(database, "COMMIT");
        if (!made)
            execute(database, "ROLLBACK");
    }
    const std::int64_t id = made ? findKey(database, keyPath) : 0;
    if (id == 0) {
        sqlite3_close(database);
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(database, id));
}

QueryResult RegistryKey::query(std::u16string_view name, std::span<std::byte> buffer) const {
    Statement select(database,
                     "SELECT type, data FROM registry_values WHERE key = ?1 AND name = ?2");
    if (!select.valid() || !select.bindInteger(1, keyId) || !select.bindText(2, name))
        return {};
    const int status = select.step();
    if (status == SQLITE_DONE)
        return {QueryStatus::Missing, 0, 0};
    if (status != SQLITE_ROW)
        return {};

    QueryResult result;
    result.type = static_cast<std::uint32_t>(sqlite3_column_int64(select.get(), 0));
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
    return upsert.valid() && upsert.bindInteger(1, keyId) && upsert.bindText(2, name) &&
           upsert.bindInteger(3, type) && upsert.bindBlob(4, data) && upsert.step() == SQLITE_DONE;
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
    return erase.valid() && erase.bindInteger(1, keyId) && erase.bindText(2, name) &&
           erase.step() == SQLITE_DONE;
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
