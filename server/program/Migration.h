#pragma once

#include "ByteStore.h"
#include "FileDescriptor.h"
#include "RecordStore.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Moves a one-machine service's data folder into other stores, as those of several instances:
// the accounts with their terminals and password attempts, the photos' records with their
// ids (which the gallery's addresses name), and the photos' bytes and thumbnails. The data
// folder is only read, and only what lies in it: no link in it is followed.
//
// Each photo's bytes are kept before its record, as an upload does, so a run stopped at any
// point leaves no record without its bytes, and the same run again goes on where it stopped:
// what the target holds already is skipped. A target holding anything else is refused before
// anything is written to it.
class Migration final {
public:
    struct Summary {
        std::size_t accounts = 0; // copied by this run
        std::size_t photos = 0;   // moved by this run
        std::size_t photosThere = 0;
        std::uint64_t bytes = 0;
        std::size_t thumbnails = 0;
        // Photos whose bytes the data folder lacks, or holds other than its records say:
        // neither their records nor their bytes are moved.
        std::vector<std::int64_t> damaged;
    };

    // The records of the data folder `from`, read from a copy of its records.sqlite (and
    // journal) made in `scratch`, where they are brought up to this build's tables: the data
    // folder itself is never written. Nothing, with a reason, when there are none or a later
    // version of the service made them.
    static std::unique_ptr<RecordStore> openSource(const std::filesystem::path& from,
                                                   const std::filesystem::path& scratch,
                                                   std::string& error);

    // `progress` is told how far the move is, every few seconds, and the summary at the end.
    Migration(RecordStore& source, std::filesystem::path from, RecordStore& target,
              ByteStore& bytes, std::ostream& progress);

    // False, with a reason, when the move stopped; what was moved stays, and another run goes
    // on from there. Damaged photos are skipped, and do not stop it.
    bool run(std::string& error);
    const Summary& summary() const { return done; }

private:
    // Opens the data folder's photos/ and thumbnails/, through no link.
    bool openFolders(std::string& error);
    // That the target holds nothing but what an earlier run moved.
    bool checkTarget(const std::vector<RecordStore::AccountRecord>& accounts, std::string& error);
    bool moveAccounts(const std::vector<RecordStore::AccountRecord>& accounts, std::string& error);
    // Moves one photo whose record the target lacks: bytes, thumbnail, then the record.
    bool movePhoto(RecordStore::PhotoRecord photo, std::string& error);
    void copyThumbnail(std::int64_t id);
    void tell(bool now);

    RecordStore& source;
    const std::filesystem::path from;
    RecordStore& target;
    ByteStore& bytes;
    std::ostream& progress;
    FileDescriptor photos;
    FileDescriptor thumbnails;
    Summary done;
    std::size_t photosInSource = 0;
    std::uint64_t bytesInSource = 0;
    std::int64_t lastTold = 0;
};
