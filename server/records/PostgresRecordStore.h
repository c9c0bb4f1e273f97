#pragma once

#include "PostgresPool.h"
#include "PostgresStatement.h"
#include "RecordStore.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The records in a PostgreSQL database, which several instances of the service share. The
// tables are the SQLite file's; an upload's SHA-256 is unique within its account, so that the
// same content stored by two instances at once is kept once. Every operation borrows one of
// the pool's connections; a database that is down or restarting gives Failed, and the next
// operation connects again.
//
// The tables carry a version, and the oldest version of the service that can still use them:
// a new version only adds tables, columns and indexes that an older one does without, so
// that old and new instances can run side by side while they are replaced one by one.
class PostgresRecordStore final : public RecordStore {
public:
    struct Settings {
        PostgresPool::Settings pool;
        // How long an upload waits for another instance's upload of the same content to be
        // kept or given up.
        std::chrono::milliseconds sameContentTimeout{std::chrono::minutes(2)};
    };

    // The version of the tables this build makes, and the oldest it can use.
    static constexpr std::int64_t schemaVersion = 3;

    // Connects, and creates the tables or brings earlier ones up to date; nothing, with a
    // reason, when it cannot or when the tables need a later version of the service.
    static std::unique_ptr<PostgresRecordStore> open(const std::string& url, Settings settings,
                                                     std::string& error);
    static std::unique_ptr<PostgresRecordStore> open(const std::string& url, std::string& error) {
        return open(url, Settings{}, error);
    }

    // The connections, for what else the instances share in the same database.
    PostgresPool& connections() { return pool; }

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
    struct Candidate {
        std::int64_t id = 0;
        std::string sha256;
    };

    PostgresRecordStore(const std::string& url, Settings settings);
    // The account's photos of the new one's size.
    static bool sameSizePhotos(pg_conn* connection, const NewPhoto& photo,
                               std::vector<Candidate>& found);
    // Whether a stored photo holds the new one's content: by their digests when both have
    // one, else by comparing the bytes.
    static bool holdsSame(const NewPhoto& photo, const Candidate& stored,
                          const std::function<bool(std::int64_t id)>& sameBytes);
    // Whether a single-row look-up found its row.
    Lookup lookUp(const char* sql, const postgres::Parameters& parameters);

    const Settings settings;
    PostgresPool pool;
};
