#pragma once

#include "GallerySource.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The service's account and photo records. Every operation tells the service's own trouble
// (a database that cannot be read or written) apart from a record that is not there, so that
// a failure is never taken for a wrong password.
class RecordStore {
public:
    struct Account {
        std::int64_t id = 0;
        std::string name;
        std::string passwordHash;
        // Counted up by every change to the account's credentials, where the records are
        // shared by several instances, so that each one forgets what it verified before.
        std::int64_t credentialsVersion = 0;
    };

    struct NewPhoto {
        std::int64_t account = 0;
        std::string fileName;
        bool isPublic = false;
        GalleryPhoto::Kind kind = GalleryPhoto::Kind::Other;
        std::string mimeType;
        std::uint64_t size = 0;
        std::int64_t uploadedAt = 0;
        // The content's SHA-256, 32 bytes; empty when not known.
        std::string sha256;
        // The name a store of objects keeps the bytes under; empty where the photo's id names
        // them (the data folder).
        std::string objectKey;
    };

    // Where a photo's bytes are kept, as its record says.
    struct PhotoObject {
        std::string objectKey; // empty for a photo whose id names its bytes
        std::string sha256;    // empty when not known
    };

    // Password attempts left for one subject (an account name, or a device's terminal), and
    // when they were last counted up, in seconds since the epoch.
    struct Attempts {
        unsigned left = 0;
        std::int64_t since = 0;
    };

    // An account as kept, with its id and its terminals' hashes, and a photo's record with its
    // id: what moves when the records move from one store to another.
    struct AccountRecord {
        std::int64_t id = 0;
        std::string name;
        std::string email;
        std::string passwordHash;
        std::string skeleton;
        std::int64_t credentialsVersion = 0;
        std::vector<std::string> terminalHashes;
    };
    struct PhotoRecord {
        std::int64_t id = 0;
        NewPhoto photo;
    };

    enum class Lookup { Found, Missing, Failed };
    // Copying a record with its id: Copied; AlreadyThere when the store holds the same one
    // (the same id and account, and for a photo the same file name and size); Differs when
    // the id or the account's name belongs to another record.
    enum class Copying { Copied, AlreadyThere, Differs, Failed };
    // LookAlike: another account's name has the same skeleton.
    enum class Creation { Created, NameTaken, LookAlike, Failed };
    struct Storing {
        enum class Outcome { Stored, Duplicate, Failed } outcome = Outcome::Failed;
        std::int64_t id = 0;
    };

    virtual ~RecordStore() = default;

    virtual Lookup findAccount(std::string_view name, Account& found) = 0;
    virtual Lookup findTerminal(std::int64_t account, std::string_view terminalHash) = 0;
    // Whether an account's name has this skeleton (see AccountName.h).
    virtual Lookup findSkeleton(std::string_view skeleton) = 0;
    // The account and its first terminal together, or neither; refused when the name or its
    // skeleton is taken.
    virtual Creation createAccount(std::string_view name, std::string_view skeleton,
                                   std::string_view email, std::string_view passwordHash,
                                   std::string_view terminalHash) = 0;
    virtual bool addTerminal(std::int64_t account, std::string_view terminalHash) = 0;

    // Records a photo. When the account already holds the same content, only its privacy
    // changes to the new one (Duplicate), and it is given the new photo's SHA-256 when it had
    // none. Otherwise keepBytes is called with the new id while
    // the record is still uncommitted: it puts the bytes in place, and false undoes the record.
    // Only a photo of the same size can hold the same content: sameBytes(id) is asked about
    // those of the account's photos alone, and tells whether stored photo `id` holds the new
    // photo's bytes. Other requests may use the records while it runs.
    virtual Storing storePhoto(const NewPhoto& photo,
                               const std::function<bool(std::int64_t id)>& sameBytes,
                               const std::function<bool(std::int64_t id)>& keepBytes) = 0;

    // The account's photo whose content has this SHA-256 (32 bytes), into `id`. Photos stored
    // before their digests were kept are not found this way.
    virtual Lookup findPhotoByContent(std::int64_t account, std::string_view sha256,
                                      std::int64_t& id) = 0;
    // As findPhotoByContent, and the photo found takes the new privacy, as the duplicate rule
    // of storePhoto has it.
    virtual Lookup samePhotoAgain(std::int64_t account, std::string_view sha256, bool isPublic,
                                  std::int64_t& id) = 0;

    // Where photo `id`'s bytes are kept.
    virtual Lookup findPhotoObject(std::int64_t id, PhotoObject& found) = 0;
    // Whether a photo's record names the object `key` (asked before an object no record seems
    // to name is removed).
    virtual Lookup findObjectKey(std::string_view key) = 0;

    // The attempts kept for a subject; Missing when it has its whole allowance.
    virtual Lookup findAttempts(std::string_view subject, Attempts& found) = 0;
    // Keeps the subject's attempts, and forgets those of every subject last counted before
    // `forgetBefore`, which have their whole allowance back by then.
    virtual bool saveAttempts(std::string_view subject, const Attempts& attempts,
                              std::int64_t forgetBefore) = 0;
    virtual bool forgetAttempts(std::string_view subject) = 0;
    // Takes one of the subject's `allowed` attempts, of which one comes back every `interval`
    // seconds since they were last counted: Taken, or None when none is left at `now`. One
    // step in the records, so that instances sharing them each take their own attempt however
    // their requests interleave. Subjects last counted before `now - interval * allowed`
    // have their whole allowance back, and are forgotten.
    enum class Taking { Taken, None, Failed };
    virtual Taking takeAttempt(std::string_view subject, unsigned allowed, std::int64_t interval,
                               std::int64_t now) = 0;
    // Gives the subject one attempt back, up to `allowed`.
    virtual bool giveAttemptBack(std::string_view subject, unsigned allowed) = 0;

    // Every account, in the order of their ids; false when they cannot be read.
    virtual bool allAccounts(std::vector<AccountRecord>& accounts) = 0;
    // Up to `limit` photos with ids above `after`, in the order of their ids.
    virtual bool photosAfter(std::int64_t after, std::size_t limit,
                             std::vector<PhotoRecord>& photos) = 0;
    // Every subject's attempts.
    virtual bool allAttempts(std::vector<std::pair<std::string, Attempts>>& attempts) = 0;
    // The highest photo id ever given, 0 when none was; nothing when it cannot be read.
    virtual std::optional<std::int64_t> highestPhotoId() = 0;
    // Copies an account, its id and its terminals kept; terminals it lacks are added to the
    // same account already there.
    virtual Copying copyAccount(const AccountRecord& account) = 0;
    // Copies a photo's record, its id kept; its account must be there.
    virtual Copying copyPhoto(const PhotoRecord& photo) = 0;
    // Makes sure that new accounts and photos are given ids above those copied, and that no
    // photo id up to `highestPhoto` is given again.
    virtual bool reserveIds(std::int64_t highestPhoto) = 0;

    // For the gallery; nothing when the records cannot be read, which is not the same as an
    // empty list.
    virtual std::optional<std::vector<std::string>> accountsWithPublicPhotos() = 0;
    virtual std::optional<std::vector<GalleryPhoto>> photosOf(std::string_view account,
                                                              bool includePrivate) = 0;
    virtual std::optional<GalleryPhoto> photo(std::int64_t id) = 0;
};
