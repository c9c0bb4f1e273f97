#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace sqlite {

// One prepared statement, finalised on every way out. Binds chain; a statement that could not
// be prepared, or one of whose binds failed, steps to SQLITE_ERROR without running, so that a
// caller needs to check only what step() returns.
class Statement final {
public:
    Statement(sqlite3* database, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return statement != nullptr; }
    sqlite3_stmt* get() const { return statement; }

    // UTF-8 text, or UTF-16LE text as the database's own encoding stores it.
    Statement& text(int index, std::string_view utf8);
    Statement& text(int index, std::u16string_view utf16);
    Statement& blob(int index, std::string_view bytes);
    Statement& blob(int index, std::span<const std::byte> bytes);
    Statement& integer(int index, std::int64_t value);

    // SQLITE_ROW, SQLITE_DONE, or an error.
    int step();
    // Back to before the first step, the binds kept, for the next row of a batch.
    void reset();

    std::int64_t integerAt(int column) const;
    std::string bytesAt(int column) const;
    std::u16string text16At(int column) const;

private:
    Statement& bound(int result);

    sqlite3_stmt* statement = nullptr;
    bool bindFailed = false;
};

// Runs statements that take no parameters and return no rows.
bool execute(sqlite3* database, const char* sql);

// Rolls back unless committed. IMMEDIATE takes the write lock at once, waiting for other
// writers under the busy timeout; a deferred transaction could instead fail with SQLITE_BUSY
// at its first write.
class Transaction final {
public:
    explicit Transaction(sqlite3* database);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return active; }
    // False leaves the transaction open, for the destructor to roll back.
    bool commit();

private:
    sqlite3* database;
    bool active;
};

} // namespace sqlite
