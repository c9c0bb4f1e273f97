/*
 * Tests RegistryKey, a key of named, typed byte values kept in a SQLite file, the hive, under a
 * path of backslash-separated names. Creating a key makes a private folder and file. Names and key
 * paths match exactly. Values are read into caller buffers that may be too small. Write groups
 * commit whole or roll back, and writers in several processes and threads can work at once. The
 * hive also has a readable text view. Files that are not hives, busy hives and a linked hive file
 * are refused, while a linked folder is followed. readString turns a value into a string for
 * comparisons.
 */
#include "RegistryKey.h"

#include "HiveLock.h"
#include "TemporaryFolder.h"

#include <array>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using registry::QueryStatus;
using registry::RegistryKey;

namespace {

constexpr std::u16string_view keyPath = u"Software\\Quillfern\\Lumivista";

// Raw bytes of a narrow string, the form set takes its data in.
std::vector<std::byte> bytes(std::string_view text) {
    std::vector<std::byte> result;
    for (const char character : text)
        result.push_back(static_cast<std::byte>(character));
    return result;
}

// The value's bytes as a string, or the numeric QueryStatus in angle brackets when it is not
// Found, so every outcome compares as text; 256 bytes is more than any value written here.
std::string readString(const RegistryKey& key, std::u16string_view name) {
    std::array<std::byte, 256> buffer{};
    const auto result = key.query(name, buffer);
    if (result.status != QueryStatus::Found)
        return "<" + std::to_string(static_cast<int>(result.status)) + ">";
    return std::string(reinterpret_cast<const char*>(buffer.data()), result.byteCount);
}

class RegistryKeyTest : public testing::Test {
protected:
    TemporaryFolder folder;
    // Two folder levels below the temporary folder that do not exist until create makes them.
    std::filesystem::path hive = folder.path() / "config" / "lumivista" / "registry.sqlite";
};

TEST_F(RegistryKeyTest, OpenFindsNothingAndCreatesNothingWhereNoHiveIs) {
    EXPECT_EQ(RegistryKey::open(hive, keyPath), nullptr);
    // open must not make the file or its folders.
    EXPECT_FALSE(std::filesystem::exists(hive));
}

TEST_F(RegistryKeyTest, CreateMakesAPrivateFolderAndFileAndTheKey) {
    ASSERT_NE(RegistryKey::create(hive, keyPath), nullptr);

    // create must leave the folder at 0700 and the file at 0600.
    struct stat status {};
    ASSERT_EQ(::stat(hive.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(hive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    EXPECT_NE(RegistryKey::open(hive, keyPath), nullptr);
    EXPECT_EQ(RegistryKey::open(hive, u"Software\\Other"), nullptr);
    // Creating again opens the same key with what it holds.
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_TRUE(key->set(u"name", registry::REG_BINARY, bytes("kept")));
    // A second create on the same key reaches the value written through the first object.
    EXPECT_EQ(readString(*RegistryKey::create(hive, keyPath), u"name"), "kept");
}

TEST_F(RegistryKeyTest, ValuesKeepTheirTypeAndBytes) {
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_NE(key, nullptr);
    struct Case {
        std::u16string_view name;
        std::uint32_t type;
        std::string data;
    };
    // String types, a number, binary data with 0xFF and NUL bytes, an empty value and a type
    // number outside the named ones: each must read back with the same type and bytes.
    const Case cases[] = {
        {u"text", registry::REG_SZ, std::string("a\0b\0\0\0", 6)},
        {u"expand", registry::REG_EXPAND_SZ, std::string("%\0\0\0", 4)},
        {u"number", registry::REG_DWORD, std::string("\x2a\0\0\0", 4)},
        {u"blob", registry::REG_BINARY, std::string("\xff\x00\x01", 3)},
        {u"empty", registry::REG_SZ, std::string()},
        {u"odd", 77, std::string("x")},
    };
    for (const auto& entry : cases)
        ASSERT_TRUE(key->set(entry.name, entry.type, bytes(entry.data)));

    // Read through a new object opened on the file, so the values come from disk.
    auto reopened = RegistryKey::open(hive, keyPath);
    ASSERT_NE(reopened, nullptr);
    for (const auto& entry : cases) {
        std::array<std::byte, 16> buffer{};
        const auto result = reopened->query(entry.name, buffer);
        ASSERT_EQ(result.status, QueryStatus::Found);
        EXPECT_EQ(result.type, entry.type);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), result.byteCount),
                  entry.data);
    }
}

TEST_F(RegistryKeyTest, NamesAndKeysMatchExactly) {
    auto key = RegistryKey::create(hive, keyPath);
    // A key path differing only in the letter case of its last part is a different key.
    auto other = RegistryKey::create(hive, u"Software\\Quillfern\\lumivista");
    ASSERT_TRUE(key->set(u"account", registry::REG_BINARY, bytes("lower")));
    ASSERT_TRUE(key->set(u"Account", registry::REG_BINARY, bytes("upper")));
    ASSERT_TRUE(other->set(u"account", registry::REG_BINARY, bytes("other key")));

    EXPECT_EQ(readString(*key, u"account"), "lower");
    EXPECT_EQ(readString(*key, u"Account"), "upper");
    EXPECT_EQ(readString(*key, u"account "), "<1>"); // Missing
    EXPECT_EQ(readString(*other, u"account"), "other key");
}

TEST_F(RegistryKeyTest, DataLargerThanTheBufferIsNotRead) {
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_TRUE(key->set(u"big", registry::REG_BINARY, bytes("0123456789")));

    std::array<std::byte, 9> small{};
    const auto result = key->query(u"big", small);
    // One byte short: the status is TooLarge, byteCount says how many bytes are needed, 10, and
    // the buffer is left untouched.
    EXPECT_EQ(result.status, QueryStatus::TooLarge);
    EXPECT_EQ(result.byteCount, 10u);
    for (const auto byte : small)
        EXPECT_EQ(byte, std::byte{0});

    std::array<std::byte, 10> exact{};
    // A buffer exactly the size of the data is enough.
    EXPECT_EQ(key->query(u"big", exact).status, QueryStatus::Found);
    EXPECT_EQ(key->query(u"absent", exact).status, QueryStatus::Missing);
}

TEST_F(RegistryKeyTest, SetStringStoresUtf16LittleEndianWithItsNul) {
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_TRUE(key->setString(u"text", u"A\u00e9\u20ac"));
    // Three UTF-16 units plus the NUL make 8 bytes, each unit low byte first: U+20AC is stored as
    // 0xAC then 0x20.
    EXPECT_EQ(readString(*key, u"text"), std::string("A\0\xe9\0\xac\x20\0\0", 8));
    ASSERT_TRUE(key->setString(u"empty", u""));
    // An empty string still stores its NUL: two zero bytes.
    EXPECT_EQ(readString(*key, u"empty"), std::string("\0\0", 2));
}

TEST_F(RegistryKeyTest, RemoveDeletesOneValue) {
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_TRUE(key->setString(u"gone", u"x"));
    ASSERT_TRUE(key->setString(u"stays", u"y"));
    EXPECT_TRUE(key->remove(u"gone"));
    // Removing a name that is not there still reports success.
    EXPECT_TRUE(key->remove(u"never there"));

    std::array<std::byte, 8> buffer{};
    EXPECT_EQ(key->query(u"gone", buffer).status, QueryStatus::Missing);
    EXPECT_EQ(key->query(u"stays", buffer).status, QueryStatus::Found);
}

TEST_F(RegistryKeyTest, AWriteGroupLandsWholeOrNotAtAll) {
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_TRUE(key->set(u"a", registry::REG_BINARY, bytes("old")));
    {
        // Opens a write group on the key; writes made through the key until commit belong to it.
        RegistryKey::WriteGroup group(*key);
        ASSERT_TRUE(group.started());
        ASSERT_TRUE(key->set(u"a", registry::REG_BINARY, bytes("new")));
        ASSERT_TRUE(key->set(u"b", registry::REG_BINARY, bytes("new")));
        // Another connection still sees the state before the group while it is open.
        EXPECT_EQ(readString(*RegistryKey::open(hive, keyPath), u"a"), "old");
    } // not committed

    // The group ended without commit, so both writes were undone: a keeps its old value and b
    // never existed.
    EXPECT_EQ(readString(*key, u"a"), "old");
    EXPECT_EQ(readString(*key, u"b"), "<1>");

    RegistryKey::WriteGroup group(*key);
    ASSERT_TRUE(key->set(u"a", registry::REG_BINARY, bytes("new")));
    // Committed, so a new connection sees the value.
    ASSERT_TRUE(group.commit());
    EXPECT_EQ(readString(*RegistryKey::open(hive, keyPath), u"a"), "new");
}

// Writers in several processes and threads wait for each other instead of failing with
// "database is locked"; every group lands.
void writeGroups(const std::filesystem::path& hive, char writer, int groups, bool& allLanded) {
    // Starts true and turns false at the first failure anywhere, so the caller learns whether
    // every group landed.
    allLanded = true;
    auto key = RegistryKey::create(hive, keyPath);
    if (!key) {
        allLanded = false;
        return;
    }
    for (int index = 0; index < groups; ++index) {
        RegistryKey::WriteGroup group(*key);
        std::u16string name = u"w";
        name += static_cast<char16_t>(writer);
        // Each group writes two values; the && chain stops at the first failure, and commit runs
        // only if everything before it succeeded.
        bool written = group.started() &&
                       key->set(name, registry::REG_DWORD, bytes(std::to_string(index))) &&
                       key->set(name + u"-copy", registry::REG_DWORD, bytes(std::to_string(index)));
        allLanded = allLanded && written && group.commit();
    }
}

TEST_F(RegistryKeyTest, ProcessesWritingAtOnceAllSucceed) {
    constexpr int groups = 200;
    std::vector<pid_t> children;
    for (const char writer : {'a', 'b', 'c'}) {
        // Each child writes through its own connection and leaves with _exit, which skips the
        // atexit handlers and stdio buffers copied from the parent by fork; its status is 0 only
        // if every group landed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool allLanded = false;
            writeGroups(hive, writer, groups, allLanded);
            ::_exit(allLanded ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto key = RegistryKey::open(hive, keyPath);
    ASSERT_NE(key, nullptr);
    for (const char16_t writer : {u'a', u'b', u'c'}) {
        const std::u16string name = std::u16string(u"w") + writer;
        // The last group wrote groups - 1; the value and its copy, written in one group, must both
        // hold it.
        EXPECT_EQ(readString(*key, name), std::to_string(groups - 1));
        EXPECT_EQ(readString(*key, name + u"-copy"), std::to_string(groups - 1));
    }
}

TEST_F(RegistryKeyTest, ThreadsWritingAtOnceAllSucceed) {
    constexpr int groups = 100;
    bool landed[2] = {false, false};
    // Two threads in one process, each with its own RegistryKey on the same hive.
    std::thread first(writeGroups, hive, 'x', groups, std::ref(landed[0]));
    std::thread second(writeGroups, hive, 'y', groups, std::ref(landed[1]));
    first.join();
    second.join();
    EXPECT_TRUE(landed[0]);
    EXPECT_TRUE(landed[1]);
}

TEST_F(RegistryKeyTest, TheTextViewShowsStringsReadably) {
    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_TRUE(key->setString(u"operatingMode", u"askme"));
    ASSERT_TRUE(key->set(u"number", registry::REG_DWORD, bytes(std::string("\x01\0\0\0", 4))));
    // Closes the key's connection before the file is opened directly.
    key.reset();

    sqlite3* database = nullptr;
    // Opened read-only, so the check cannot change the hive.
    ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &database, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(database,
                                 "SELECT key, name, type, bytes, value FROM registry_text "
                                 "ORDER BY name",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < 5; ++column) {
            // The text keeps its terminating NUL; show the part before it.
            row += reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            row += '|';
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(database);
    // The number, type 4, shows as the hex of its four bytes; the string, type 1 and 12 bytes
    // (five UTF-16 units and the NUL), shows as text.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "Software\\Quillfern\\Lumivista|number|4|4|01000000|",
                        "Software\\Quillfern\\Lumivista|operatingMode|1|12|askme|",
                    }));
}

TEST_F(RegistryKeyTest, AFileThatIsNotAHiveIsRefused) {
    std::filesystem::create_directories(hive.parent_path());
    {
        // Text where the hive should be, so both open and create must refuse it.
        std::FILE* file = std::fopen(hive.c_str(), "w");
        std::fputs("this is not a database, and it is long enough to be read as a header......",
                   file);
        std::fclose(file);
    }
    EXPECT_EQ(RegistryKey::open(hive, keyPath), nullptr);
    EXPECT_EQ(RegistryKey::create(hive, keyPath), nullptr);
}

TEST_F(RegistryKeyTest, ReadAllReadsTheKeysValuesAtOnce) {
    auto key = RegistryKey::create(hive, keyPath);
    auto other = RegistryKey::create(hive, u"Software\\Other");
    ASSERT_TRUE(key->setString(u"short", u"ab"));
    ASSERT_TRUE(key->set(u"big", registry::REG_BINARY, bytes("0123456789")));
    ASSERT_TRUE(key->set(u"empty", registry::REG_SZ, {}));
    ASSERT_TRUE(other->setString(u"elsewhere", u"x"));

    std::vector<registry::StoredValue> values;
    registry::HiveError error;
    // Values larger than 9 bytes come back with fits false, their size in byteCount and no data;
    // the 6-byte string and the empty value come with their bytes.
    ASSERT_TRUE(key->readAll(9, values, &error));
    EXPECT_EQ(error.problem, registry::HiveProblem::None);
    std::map<std::u16string, registry::StoredValue> byName;
    for (auto& value : values)
        byName[value.name] = value;
    ASSERT_EQ(byName.size(), 3u); // the other key's value is not among them
    EXPECT_EQ(byName[u"short"].type, registry::REG_SZ);
    EXPECT_TRUE(byName[u"short"].fits);
    EXPECT_EQ(byName[u"short"].data, bytes(std::string("a\0b\0\0\0", 6)));
    EXPECT_EQ(byName[u"big"].byteCount, 10u);
    EXPECT_FALSE(byName[u"big"].fits);
    EXPECT_TRUE(byName[u"big"].data.empty());
    EXPECT_TRUE(byName[u"empty"].fits);
    EXPECT_EQ(byName[u"empty"].byteCount, 0u);
}

TEST_F(RegistryKeyTest, ABusyHiveSaysSo) {
    ASSERT_NE(RegistryKey::create(hive, keyPath), nullptr);
    // Opened while the hive is free, with a busy timeout of 0, so any wait under the lock fails at
    // once.
    auto key = RegistryKey::open(hive, keyPath, std::chrono::milliseconds(0));
    ASSERT_NE(key, nullptr);
    // Holds an exclusive lock on the hive until release is called.
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    ASSERT_TRUE(lock.isHeld());

    registry::HiveError error;
    EXPECT_EQ(RegistryKey::open(hive, keyPath, std::chrono::milliseconds(0), &error), nullptr);
    EXPECT_EQ(error.problem, registry::HiveProblem::Busy);
    EXPECT_EQ(error.reason, "the settings file is in use by another program");

    std::vector<registry::StoredValue> values;
    error = {};
    // A key that is already open also reports Busy when it reads under the lock.
    EXPECT_FALSE(key->readAll(64, values, &error));
    EXPECT_EQ(error.problem, registry::HiveProblem::Busy);

    lock.release();
    // Once the lock is gone, the same key reads again.
    EXPECT_TRUE(key->readAll(64, values, &error));
}

TEST_F(RegistryKeyTest, AMissingHiveOrKeyIsNotAnError) {
    registry::HiveError error;
    // No hive file at all is reported as Missing.
    EXPECT_EQ(RegistryKey::open(hive, keyPath, RegistryKey::defaultBusyTimeout, &error), nullptr);
    EXPECT_EQ(error.problem, registry::HiveProblem::Missing);
    ASSERT_NE(RegistryKey::create(hive, u"Software\\Other"), nullptr);
    error = {};
    // A hive that holds only another key gives Missing as well.
    EXPECT_EQ(RegistryKey::open(hive, keyPath, RegistryKey::defaultBusyTimeout, &error), nullptr);
    EXPECT_EQ(error.problem, registry::HiveProblem::Missing);
}

// Opening an existing hive makes it private again, whoever loosened it.
TEST_F(RegistryKeyTest, OpenTightensAnExistingHive) {
    ASSERT_NE(RegistryKey::create(hive, keyPath), nullptr);
    // Loosened by hand to 0755 and 0664 before opening.
    ASSERT_EQ(::chmod(hive.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0664), 0);

    ASSERT_NE(RegistryKey::open(hive, keyPath), nullptr);

    struct stat status {};
    ASSERT_EQ(::stat(hive.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(hive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// A linked file is refused, by open and by create alike, and nothing is made through it.
TEST_F(RegistryKeyTest, AHiveFileThatIsALinkIsRefused) {
    const auto target = folder.path() / "target.sqlite";
    std::filesystem::create_directories(hive.parent_path());
    // The hive's name is a link to a file that does not exist yet.
    std::filesystem::create_symlink(target, hive);

    registry::HiveError error;
    EXPECT_EQ(RegistryKey::create(hive, keyPath, RegistryKey::defaultBusyTimeout, &error), nullptr);
    EXPECT_EQ(error.problem, registry::HiveProblem::Unsafe);
    // Nothing was created through the link.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(RegistryKey::open(hive, keyPath), nullptr);
}

// A linked folder is followed, as dotfile managers link whole configuration folders; the folder
// it leads to is made private.
TEST_F(RegistryKeyTest, AHiveFolderThatIsALinkIsFollowed) {
    const auto realFolder = folder.path() / "dotfiles" / "lumivista";
    std::filesystem::create_directories(realFolder);
    // The real folder starts readable by group and others.
    ASSERT_EQ(::chmod(realFolder.c_str(), 0755), 0);
    // Only the link's own parent must exist; the link then takes the place of the hive's folder.
    std::filesystem::create_directories(hive.parent_path().parent_path());
    std::filesystem::create_symlink(realFolder, hive.parent_path());

    auto key = RegistryKey::create(hive, keyPath);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->setString(u"account", u"kept"));
    // The hive file is made inside the folder the link leads to.
    EXPECT_TRUE(std::filesystem::is_regular_file(realFolder / hive.filename()));
    EXPECT_EQ(readString(*RegistryKey::open(hive, keyPath), u"account"),
              std::string("k\0e\0p\0t\0\0\0", 10));
    struct stat status {};
    ASSERT_EQ(::stat(realFolder.c_str(), &status), 0);
    // create tightened the real folder to 0700 through the link.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

} // namespace
