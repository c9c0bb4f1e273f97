#pragma once

#include "RecordStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

// The records in one SQLite file. One connection, used by one thread at a time: every
// operation is short, and the writes are serialised by SQLite anyway. Comparing a new photo's
// bytes with stored ones is the exception, and runs without the connection as far as it can.
class SqliteRecordStore final : public RecordStore {
public:
    // Opens or creates the file (mode 0600) and its tables, bringing a file of an earlier
    // build up to date; nothing when it cannot.
    static std::unique_ptr<SqliteRecordStore> open(const std::filesystem::path& file,
                                                   std::string& error);
    ~SqliteRecordStore() override;
    SqliteRecordStore(const SqliteRecordStore&) = delete;
    SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

    Lookup findAccount(std::string_view name, Account& found) override;
    Lookup findTerminal(std::int64_t account, std::string_view terminalHash) override;
    Lookup findSkeleton(std::string_view skeleton) override;
    Creation createAccount(std::string_view name, std::string_view skeleton, std::string_view email,
                           std::string_view passwordHash, std::string_view terminalHash) override;
    Lookup findAttempts(std::string_view subject, Attempts& found) override;
    bool saveAttempts(std::string_view subject, const Attempts& attempts,
                      std::int64_t forgetBefore) override;
    bool forgetAttempts(std::string_view subject) override;
    Taking takeAttempt(std::string_view subject, unsigned allowed, std::int64_t interval,
                       std::int64_t now) override;
    bool giveAttemptBack(std::string_view subject, unsigned allowed) override;
    bool addTerminal(std::int64_t account, std::string_view terminalHash) override;
    Storing storePhoto(const NewPhoto& photo, const std::function<bool(std::int64_t id)>& sameBytes,
                       const std::function<bool(std::int64_t id)>& keepBytes) override;
    Lookup findPhotoByContent(std::int64_t account, std::string_view sha256,
                              std::int64_t& id) override;
    Lookup findPhotoObject(std::int64_t id, PhotoObject& found) override;
    Lookup findObjectKey(std::string_view key) override;
    Lookup samePhotoAgain(std::int64_t account, std::string_view sha256, bool isPublic,
                          std::int64_t& id) override;
    bool allAccounts(std::vector<AccountRecord>& accounts) override;
    bool photosAfter(std::int64_t after, std::size_t limit,
                     std::vector<PhotoRecord>& photos) override;
    bool allAttempts(std::vector<std::pair<std::string, Attempts>>& attempts) override;
    std::optional<std::int64_t> highestPhotoId() override;
    Copying copyAccount(const AccountRecord& account) override;
    Copying copyPhoto(const PhotoRecord& photo) override;
    bool reserveIds(std::int64_t highestPhoto) override;
    std::optional<std::vector<std::string>> accountsWithPublicPhotos() override;
    std::optional<std::vector<GalleryPhoto>> photosOf(std::string_view account,
                                                      bool includePrivate) override;
    std::optional<GalleryPhoto> photo(std::int64_t id) override;

private:
    explicit SqliteRecordStore(sqlite3* database);
    // The ids of the account's photos of the new one's size. Under the mutex.
    bool sameSizePhotos(const NewPhoto& photo, std::vector<std::int64_t>& ids);
    // Whether an account has this skeleton; Missing for the empty one. Under the mutex.
    Lookup skeletonTaken(std::string_view skeleton);
    // The account's photo with this SHA-256. Under the mutex.
    Lookup photoByContent(std::int64_t account, std::string_view sha256, std::int64_t& id);

    // Recursive: storing a photo compares it with photos stored meanwhile under the lock, and a
    // store of objects compares by reading those photos' records.
    std::recursive_mutex mutex;
    sqlite3* database;
};
