#pragma once

#include <filesystem>
#include <sqlite3.h>

// Another program holding the hive: a connection of its own with an open transaction, as
// `sqlite3 registry.sqlite` with BEGIN EXCLUSIVE (no one reads or writes) or BEGIN IMMEDIATE
// (others may read, no one else writes) leaves it. The transaction ends with release() or when
// the lock goes.
class HiveLock final {
public:
    enum class Kind { Exclusive, Immediate };

    HiveLock(const std::filesystem::path& hive, Kind kind) {
        if (sqlite3_open_v2(hive.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return;
        held =
            sqlite3_exec(database, kind == Kind::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~HiveLock() {
        release();
        sqlite3_close(database);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

    bool isHeld() const { return held; }

    void release() {
        if (held)
            sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
        held = false;
    }

private:
    sqlite3* database = nullptr;
    bool held = false;
};
