#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace registry {

// Value types, numbered as the phone's registry numbers them so that stored files keep meaning
// the same thing.
enum ValueType : std::uint32_t {
    REG_SZ = 1,        // UTF-16LE text with its terminating NUL
    REG_EXPAND_SZ = 2, // the same, with environment references left unexpanded
    REG_BINARY = 3,
    REG_DWORD = 4,
};

enum class QueryStatus {
    Found,    // type and data were read
    Missing,  // no value of that name
    TooLarge, // the data does not fit the buffer and was not read; byteCount says what it needs
    Failed,   // the hive could not be read
};

struct QueryResult {
    QueryStatus status = QueryStatus::Failed;
    std::uint32_t type = 0;
    std::size_t byteCount = 0;
};

// Why a key could not be opened. Only Missing is a normal state: the first run.
enum class HiveProblem {
    None,
    Missing,    // no hive file yet, or no such key in it
    Busy,       // another connection holds the hive locked
    NotAHive,   // not an SQLite database of keys, a folder, or damaged
    Unsafe,     // a symbolic link, not a regular file, or someone else's
    Unreadable, // refused by the system (permissions, I/O)
};

struct HiveError {
    HiveProblem problem = HiveProblem::None;
    // Why, as a plain sentence without its full stop, for the user; empty when None.
    std::string reason;
};

// One value as readAll found it; data holds the bytes only when they fit the caller's limit.
struct StoredValue {
    std::u16string name;
    std::uint32_t type = 0;
    std::size_t byteCount = 0;
    bool fits = false;
    std::vector<std::byte> data;
};

// ${XDG_CONFIG_HOME:-$HOME/.config}/lumivista/registry.sqlite
std::filesystem::path defaultHivePath();

// An open key of the per-user hive, an SQLite file of keys and typed values. Reads are plain
// queries. Writes wait out other writers (threads or processes) for up to busyTimeout; a group
// of writes made inside a WriteGroup lands as a whole or not at all.
//
// The hive holds a password, so every open makes its folder 0700 and the file and SQLite's
// files beside it 0600, and refuses a file that is a symbolic link, not a regular file, or owned
// by another user. A folder that is a symbolic link is followed (dotfile managers link whole
// configuration folders), but the folder it leads to must be the user's own.
class RegistryKey final {
public:
    static constexpr std::chrono::milliseconds defaultBusyTimeout{10'000};

    // Null when the hive file or the key does not exist, or the file cannot be read; error, when
    // given, says which. Each statement on the key waits up to busyTimeout for other writers.
    static std::unique_ptr<RegistryKey>
    open(const std::filesystem::path& hive, std::u16string_view keyPath,
         std::chrono::milliseconds busyTimeout = defaultBusyTimeout, HiveError* error = nullptr);
    // Opens the key, making the hive's folder (0700), file (0600) and the key when missing.
    // Null when that fails; error, when given, says why.
    static std::unique_ptr<RegistryKey>
    create(const std::filesystem::path& hive, std::u16string_view keyPath,
           std::chrono::milliseconds busyTimeout = defaultBusyTimeout, HiveError* error = nullptr);
    ~RegistryKey();

    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Reads a value's type and data into buffer; data longer than the buffer is not read.
    QueryResult query(std::u16string_view name, std::span<std::byte> buffer) const;

    // Every value under the key, read by one statement and so from one moment of the hive: a
    // reader never pairs one writer's value with another's. Values longer than byteLimit come
    // without their data. False when the hive could not be read; error, when given, says why.
    bool readAll(std::size_t byteLimit, std::vector<StoredValue>& values,
                 HiveError* error = nullptr) const;

    // How long each later statement waits for other connections to release the hive.
    void setBusyTimeout(std::chrono::milliseconds busyTimeout);

    bool set(std::u16string_view name, std::uint32_t type, std::span<const std::byte> data);
    // REG_SZ: the text as UTF-16LE followed by its NUL, (length + 1) * 2 bytes.
    bool setString(std::u16string_view name, std::u16string_view text);
    // True when the value is gone afterwards, whether or not it existed.
    bool remove(std::u16string_view name);

    // One BEGIN IMMEDIATE transaction around a group of writes; rolled back unless committed.
    class WriteGroup final {
    public:
        explicit WriteGroup(RegistryKey& key);
        ~WriteGroup();
        WriteGroup(const WriteGroup&) = delete;
        WriteGroup& operator=(const WriteGroup&) = delete;

        bool started() const { return active; }
        bool commit();

    private:
        RegistryKey& key;
        bool active = false;
    };

private:
    RegistryKey(sqlite3* database, std::int64_t keyId);

    sqlite3* database = nullptr;
    std::int64_t keyId = 0;
};

} // namespace registry
