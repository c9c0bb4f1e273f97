/*
 * Wraps SQLite's C calls for a prepared statement and a write transaction. A failed prepare leaves
 * the handle null and a failed bind sets bindFailed, and step() refuses to run in either case, so
 * one check of its result covers the whole chain. Binds pass SQLITE_TRANSIENT, so SQLite copies
 * the data and the caller's views need not outlive the call. Transaction issues BEGIN IMMEDIATE
 * when built and ROLLBACK when destroyed, unless commit() has succeeded first.
 */
#include "SqliteStatement.h"

namespace sqlite {

Statement::Statement(sqlite3* database, const char* sql) {
    // On failure the handle is finalised and left null, so operator bool is false and step()
    // returns SQLITE_ERROR without touching SQLite.
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement);
}

Statement& Statement::bound(int result) {
    // Sticky: a later successful bind never clears an earlier failure, and neither does reset().
    bindFailed = bindFailed || result != SQLITE_OK;
    return *this;
}

// An empty view may have a null data pointer, which SQLite would store as NULL rather than as
// an empty value: each bind below hands it a pointer to a byte of its own instead.
Statement& Statement::text(int index, std::string_view utf8) {
    static constexpr char empty = 0;
    return bound(sqlite3_bind_text64(statement, index, utf8.empty() ? &empty : utf8.data(),
                                     utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::text(int index, std::u16string_view utf16) {
    static constexpr char16_t empty = 0;
    const void* data = utf16.empty() ? &empty : utf16.data();
    // SQLite takes the length in bytes, not characters: three UTF-16 characters bind as 6 bytes.
    return bound(sqlite3_bind_text64(statement, index, static_cast<const char*>(data),
                                     utf16.size() * sizeof(char16_t), SQLITE_TRANSIENT,
                                     SQLITE_UTF16LE));
}

Statement& Statement::blob(int index, std::string_view bytes) {
    static constexpr char empty = 0;
    return bound(sqlite3_bind_blob64(statement, index, bytes.empty() ? &empty : bytes.data(),
                                     bytes.size(), SQLITE_TRANSIENT));
}

Statement& Statement::blob(int index, std::span<const std::byte> bytes) {
    // An empty span arrives as an empty view and so gets the string_view overload's own byte.
    return blob(index, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Statement& Statement::integer(int index, std::int64_t value) {
    return bound(sqlite3_bind_int64(statement, index, value));
}

int Statement::step() {
    if (!statement || bindFailed)
        return SQLITE_ERROR;
    return sqlite3_step(statement);
}

void Statement::reset() {
    // Bindings and bindFailed both survive, so the next step reuses the same parameters.
    sqlite3_reset(statement);
}

std::int64_t Statement::integerAt(int column) const {
    return sqlite3_column_int64(statement, column);
}

std::string Statement::bytesAt(int column) const {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    // A NULL column gives a null pointer and an empty string; the length is read after the
    // pointer, the order SQLite requires.
    return bytes ? std::string(bytes,
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                 : std::string();
}

std::u16string Statement::text16At(int column) const {
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(statement, column));
    // The byte count is halved into characters: 6 bytes make a three-character string.
    return text ? std::u16string(
                      text, static_cast<std::size_t>(sqlite3_column_bytes16(statement, column)) /
                                sizeof(char16_t))
                : std::u16string();
}

bool execute(sqlite3* database, const char* sql) {
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Transaction::Transaction(sqlite3* database)
    : database(database), active(execute(database, "BEGIN IMMEDIATE")) {}

Transaction::~Transaction() {
    if (active)
        execute(database, "ROLLBACK");
}

bool Transaction::commit() {
    if (!active || !execute(database, "COMMIT"))
        return false;
    // Cleared only after COMMIT succeeds; a failed commit keeps active set for the destructor's
    // rollback.
    active = false;
    return true;
}

} // namespace sqlite
