#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A file the scan found: made after the point it was asked about.
struct CatchUpFind {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t bornNs = 0; // the birth time, or the change time where the file system has none
    bool bornKnown = false;  // bornNs is the birth time itself

    // When the file was made, as near as can be told: its birth, or where the file system keeps
    // none, its modification time, which a rename or a change of rights leaves as it was (the
    // change time does not).
    std::int64_t madeNs() const { return bornKnown ? bornNs : modifiedNs; }
};

// The order a catch-up hands its finds on in, the order they would have come in had the
// watcher seen them: oldest made first, and by path among those made at the same moment.
bool MadeEarlier(const CatchUpFind& left, const CatchUpFind& right);

// Finds the files made under a folder since a point in time: those the watcher would have
// reported had it been running. The same rules as the watcher's: hidden folders are not
// entered, symbolic links are neither followed nor reported, and only names the filter accepts
// are looked at (the others cost no stat). Birth time, not modification or change time: a file
// renamed, retouched or tagged since keeps its birth and is not news. Where the file system
// keeps no birth time, the change time stands in. The scan runs in slices, so that its owner
// can give up the thread between them.
class CatchUpScan final {
public:
    using NameFilter = std::function<bool(std::string_view name)>;
    // The names a slice reads in the program: small enough that the queue's writes, which wait
    // behind a slice on the same thread, are never held up for long.
    static constexpr std::size_t sliceEntries = 2'000;

    CatchUpScan(std::string root, std::int64_t sinceNs, NameFilter accepts);
    ~CatchUpScan();
    CatchUpScan(const CatchUpScan&) = delete;
    CatchUpScan& operator=(const CatchUpScan&) = delete;

    // Reads up to `entries` names and appends what it finds; false once the whole tree has been
    // read. A folder that cannot be read is passed over.
    bool step(std::size_t entries, std::vector<CatchUpFind>& found);

private:
    bool openNextFolder();
    void look(const dirent& entry, std::vector<CatchUpFind>& found);

    std::int64_t sinceNs;
    NameFilter accepts;
    std::vector<std::string> folders; // still to be read
    DIR* current = nullptr;
    std::string currentPath;
};
